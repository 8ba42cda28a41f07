// The Tor client's configuration: the [tor.client] and [tor.service] tables read in
// the vocabulary of the Tor client this build drives (the tor daemon, through its
// control port), completed and checked, and turned into the daemon's options.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "toml/toml.h"

namespace kavro::tor {

// The key of [tor]'s sub-table that holds the Tor client's own settings.
inline constexpr const char* kClientTableKey = "client";

// One daemon option, as a torrc line holds it: name and value.
using Option = std::pair<std::string, std::string>;

class ClientConfig {
 public:
  // The daemon options this configuration stands for, in a fixed order.
  std::vector<Option> options() const;

 private:
  friend class ClientConfigBuilder;
  struct Transport {
    std::vector<std::string> protocols;
    std::string path;
    std::vector<std::string> arguments;
  };
  std::string state_dir_;
  std::string cache_dir_;
  bool client_only_ = false;
  bool use_bridges_ = false;
  std::vector<std::string> bridges_;
  std::vector<Transport> transports_;
  std::string padding_ = "normal";  // normal, reduced, none
  bool vanguards_lite_ = true;
};

class ClientConfigBuilder {
 public:
  // Reads the table. Every key the client doesn't take, at any depth, is appended to
  // `unknown` as its dotted path (tables visited in key order); reading goes on past
  // them. A value of the wrong kind or out of range fails with the reader's message.
  static Result<ClientConfigBuilder> read(const toml::Table& table, std::vector<std::string>& unknown);

  void set_state_dir(std::string dir);
  void set_cache_dir(std::string dir);
  // The one yes/no option the relay always sets: the daemon never acts as a relay.
  void set_client_only(bool on);

  // Completes and checks the configuration (defaults, then the cross-key checks).
  Result<ClientConfig> build() const;

 private:
  ClientConfig c_;
  std::optional<std::string> bridges_enabled_;  // "true", "false" or "auto"
};

class ServiceConfig {
 public:
  const std::string& nickname() const { return nickname_; }
  // The daemon's per-service options (the HiddenService* lines that follow
  // HiddenServiceDir/HiddenServicePort), in a fixed order.
  std::vector<Option> options() const;
  // Clients allowed to discover the service, name -> "descriptor:x25519:<key>".
  const std::vector<std::pair<std::string, std::string>>& authorized_clients() const { return static_keys_; }
  const std::vector<std::string>& authorized_client_dirs() const { return key_dirs_; }
  bool restricted_discovery() const { return restricted_; }

 private:
  friend class ServiceConfigBuilder;
  std::string nickname_;
  uint32_t num_intro_points_ = 3;
  std::optional<std::pair<uint32_t, uint32_t>> rate_limit_;  // rate, burst
  uint32_t max_streams_ = 65535;
  bool enable_pow_ = false;
  uint32_t pow_queue_depth_ = 2500;
  bool disable_pow_compilation_ = false;
  bool restricted_ = false;
  std::vector<std::pair<std::string, std::string>> static_keys_;
  std::vector<std::string> key_dirs_;
};

class ServiceConfigBuilder {
 public:
  // As ClientConfigBuilder::read, for the service vocabulary.
  static Result<ServiceConfigBuilder> read(const toml::Table& table, std::vector<std::string>& unknown);
  void set_nickname(std::string nickname);
  Result<ServiceConfig> build() const;

 private:
  ServiceConfig s_;
  std::optional<uint32_t> num_intro_points_raw_;
  // [rate_limit_at_intro] as read: both fields are required once the table is given.
  bool rate_limit_given_ = false;
  std::optional<uint32_t> rate_limit_rate_;
  std::optional<uint32_t> rate_limit_burst_;
};

}  // namespace kavro::tor
