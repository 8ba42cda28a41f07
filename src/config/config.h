// The config file as written (`File`), the settings resolved from it (`Config`), and
// `config show`'s rendering of them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "toml/toml.h"
#include "tor/tor.h"

namespace kavro {

// The user's directories, read once from the environment. Each is kept only when its
// variable is set, not empty, and begins with "/".
struct UserDirs {
  std::optional<std::string> home;
  std::optional<std::string> config_home;
  std::optional<std::string> data_home;
  bool is_root = false;

  static UserDirs from_environment();
};

struct TlsFile {
  std::optional<bool> enabled;
  std::optional<std::string> dir;
  std::optional<std::string> email;
  std::optional<std::string> directory;
  std::optional<std::string> http_bind;
};

struct TorFile {
  std::optional<bool> enabled;
  std::optional<std::string> dir;
  std::optional<std::string> key_file;
  std::optional<uint16_t> port;
  std::optional<bool> onion_location;
  std::optional<toml::Table> client;   // the Tor client's own settings, as written
  std::optional<toml::Table> service;  // [tor.service], as written
};

struct File {
  std::optional<std::string> bind, metrics_bind, data_dir;
  std::optional<uint64_t> map_size;
  std::optional<std::string> url, public_url, name, description, pubkey, contact, software, icon,
      banner, secret_key_file;
  std::optional<bool> nip85;
  std::optional<uint64_t> trends_interval;
  std::optional<uint32_t> trends_expiration;
  std::optional<uint64_t> max_message_size, max_subscriptions, max_filters, max_subid_length,
      default_limit, max_limit, max_filter_values, max_future_seconds;
  std::optional<std::vector<std::string>> indexed_tags;
  std::optional<bool> history;
  std::optional<std::vector<uint16_t>> history_excluded_kinds;
  std::optional<uint64_t> history_max_versions;
  std::optional<std::vector<uint16_t>> auth_kinds;
  std::optional<bool> search;
  std::optional<std::vector<uint16_t>> search_excluded_kinds;
  std::optional<uint64_t> search_commit_ms;
  std::optional<std::vector<std::string>> nsfw_hashtags;
  std::optional<bool> negentropy;
  std::optional<uint64_t> negentropy_max_events;
  std::optional<std::vector<std::string>> wot_seeds;
  std::optional<double> wot_damping;
  std::optional<uint64_t> wot_full_trust;
  std::optional<double> wot_min_weight;
  std::optional<uint64_t> wot_budget;
  std::optional<uint32_t> hot_half_life;
  std::optional<double> rank_step;
  std::optional<std::string> write_policy_plugin;
  std::optional<uint64_t> write_policy_timeout_seconds;
  std::optional<std::string> real_ip_header;
  std::optional<std::string> log;
  std::optional<TlsFile> tls;
  std::optional<TorFile> tor;
};

// ---- locating and reading the file ----

inline constexpr std::string_view kUserConfigFile = "kavro-relay/kavro-relay.toml";
inline constexpr std::string_view kSystemConfigFile = "/etc/kavro-relay/kavro-relay.toml";

std::vector<std::string> config_file_candidates(const UserDirs& dirs);
// The --config path as given, or the first candidate that is a regular file (or whose
// status can't be read for lack of permission).
Result<std::string> find_config_file(const std::optional<std::string>& config, const UserDirs& dirs);
// The whole file as UTF-8 text: "couldn't read the config file {}" on failure.
Result<std::string> read_config_text(const std::string& path);
// The text as TOML, read into `File`; the error is the reader's message with its place.
Result<File> parse_file(std::string_view text);

// ---- the settings in effect ----

struct ImageSetting {
  enum class Kind { Builtin, Off, Url };
  Kind kind = Kind::Builtin;
  std::string url;
};

struct TlsSettings {
  std::string domain;
  std::string dir;
  std::string directory;
  std::optional<std::string> email;
  std::optional<std::string> http_bind;
};

struct TorSettings {
  tor::ClientConfig client_config;
  std::string dir;
  std::string key_file;
  tor::ServiceConfig service_config;
  std::optional<toml::Table> client_table;
  std::optional<toml::Table> service_table;
  uint16_t port = 80;
  bool onion_location = true;
};

struct Config {
  std::string url;
  std::string public_url;
  std::string bind;
  std::optional<std::string> metrics_bind;
  std::optional<std::string> real_ip_header;
  std::string log;
  std::string db_dir;
  uint64_t map_size = 0;
  std::string name;
  std::string description;
  std::optional<std::string> pubkey;
  std::optional<std::string> contact;
  std::optional<std::string> software;
  ImageSetting icon;
  ImageSetting banner;
  std::string secret_key_file;
  bool nip85 = true;
  uint64_t trends_interval = 0;
  uint32_t trends_expiration = 0;
  uint64_t max_message_size = 0;
  uint64_t max_subscriptions = 0;
  uint64_t max_filters = 0;
  uint64_t max_subid_length = 0;
  uint64_t default_limit = 0;
  uint64_t max_limit = 0;
  uint64_t max_filter_values = 0;
  uint64_t max_future_seconds = 0;
  std::vector<uint16_t> auth_kinds;
  std::vector<std::string> indexed_tags;
  bool history = true;
  std::vector<uint16_t> history_excluded_kinds;
  uint64_t history_max_versions = 0;
  bool search = true;
  std::string search_dir;
  std::vector<uint16_t> search_excluded_kinds;
  uint64_t search_commit_ms = 0;
  std::vector<std::string> nsfw_hashtags;
  bool negentropy = true;
  uint64_t negentropy_max_events = 0;
  std::vector<std::array<uint8_t, 32>> wot_seeds;
  double wot_damping = 0;
  uint64_t wot_full_trust = 0;
  double wot_min_weight = 0;
  uint64_t wot_budget = 0;
  uint32_t hot_half_life = 0;
  double rank_step = 0;
  std::optional<std::string> write_policy_plugin;
  uint64_t write_policy_timeout_seconds = 0;
  std::optional<TlsSettings> tls;
  std::optional<TorSettings> tor;

  // The settings as a TOML document, keys sorted (`config show`).
  std::string to_toml() const;
};

// Shared read-only by every subsystem once made.
using ConfigRef = std::shared_ptr<const Config>;

inline constexpr std::string_view kDefaultSoftware = "https://github.com/kavro-relay/kavro-relay";
inline constexpr std::string_view kDefaultAcmeDirectory = "https://acme-v02.api.letsencrypt.org/directory";
inline constexpr std::string_view kDefaultLog =
    "info,skarvel=warn,tor=warn,tor::=warn,tor::hs=error,tor::circ::hspool=error";

const std::vector<uint16_t>& default_search_excluded_kinds();

Result<Config> settings_from_file(File file, std::string_view config_path, const UserDirs& dirs);

// Helpers the settings are made of, exposed for tests and other subsystems.
Result<std::string> check_http_url(std::string value, std::string_view key);
std::string default_bind(bool tls);
Result<std::string> tls_domain(std::string_view public_url);
Result<std::vector<std::array<uint8_t, 32>>> parse_wot_seeds(const std::vector<std::string>& seeds);

// The [tor.service] table made into the onion-service configuration.
Result<tor::ServiceConfig> onion_service_settings(toml::Table service);

}  // namespace kavro
