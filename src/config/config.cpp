// Resolving the settings: defaults, checks in a fixed order, derived values.
#include <cmath>

#include <fmt/format.h>

#include "base/nsfw.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/unicode.h"
#include "base/url.h"
#include "config/config.h"

namespace kavro {

// The list is built on the first call and lives as long as the program, so the returned reference
// stays valid; settings_from_file copies it into the configuration.
const std::vector<uint16_t>& default_search_excluded_kinds() {
  static const std::vector<uint16_t> kinds = {
      3,     4,     6,     13,    16,    1059,  9735,  10000, 10001, 10002, 10003, 10004, 10005,
      10006, 10007, 10009, 10012, 10013, 10015, 10020, 10030, 10050, 10101, 10102, 30000, 30002,
      30003, 30004, 30005, 30006, 30007, 30015, 30030, 31234, 31924, 39089, 39092};
  return kinds;
}

// Looks only at the lowercase scheme prefix and returns the string unchanged. `key` is the
// setting's name, used just for the error.
Result<std::string> check_http_url(std::string value, std::string_view key) {
  if (value.starts_with("http://") || value.starts_with("https://")) return value;
  return Error(fmt::format("{} must be an http or https URL", key));
}

// With TLS the relay listens on port 443 of all interfaces; without it, only on this machine's
// loopback address.
std::string default_bind(bool tls) { return tls ? "[::]:443" : "127.0.0.1:13131"; }

Result<std::string> tls_domain(std::string_view public_url) {
  auto url = parse_url(public_url);
  if (url && url->scheme == "https" && !url->port && url->host_kind == Url::HostKind::Domain &&
      url->host.find('.') != std::string::npos)
    return url->host;
  return Error(fmt::format(
      "[tls] needs public_url, or url, to be https:// (wss://) on the default port at a domain name, "
      "which the certificate is for, not {}",
      public_url));
}

// The first bad entry fails the whole list and is quoted in the error. Order and duplicates are
// kept, and an empty list gives no keys.
Result<std::vector<std::array<uint8_t, 32>>> parse_wot_seeds(const std::vector<std::string>& seeds) {
  std::vector<std::array<uint8_t, 32>> keys;
  keys.reserve(seeds.size());
  for (const auto& s : seeds) {
    auto key = parse_hex32(s);
    if (!key) return Error(fmt::format("invalid pubkey in wot_seeds: {}", quoted(s)));
    keys.push_back(*key);
  }
  return keys;
}

// Refuses the two keys that are decided elsewhere before the builder sees the table: the nickname
// is fixed below, and tor.enabled is the one switch. Keys the builder doesn't know are collected,
// and the first of them is reported.
Result<tor::ServiceConfig> onion_service_settings(toml::Table service) {
  if (service.contains("nickname")) return Error("tor.service.nickname can't be set: it has one");
  if (service.contains("enabled")) return Error("tor.service.enabled can't be set: set tor.enabled");
  std::vector<std::string> unknown;
  auto builder = tor::ServiceConfigBuilder::read(service, unknown);
  if (!builder) return Error("invalid tor.service", std::move(builder).error());
  if (!unknown.empty()) return Error(fmt::format("unknown setting tor.service.{}", unknown.front()));
  builder->set_nickname("kavro-relay");
  auto built = builder->build();
  if (!built) return Error("invalid tor.service", std::move(built).error());
  return std::move(built).value();
}

namespace {

// Three outcomes: a missing setting gives the default ImageSetting, an empty string turns the
// image off, and anything else must pass as an http(s) URL. `key` names the setting in the error.
Result<ImageSetting> image_setting(const std::optional<std::string>& value, std::string_view key) {
  if (!value) return ImageSetting{};
  if (value->empty()) return ImageSetting{ImageSetting::Kind::Off, {}};
  auto url = check_http_url(*value, key);
  if (!url) return std::move(url).error();
  return ImageSetting{ImageSetting::Kind::Url, std::move(url).value()};
}

const std::string kClientName = std::string("tor.") + tor::kClientTableKey;

// [tor]: every check runs whether or not the onion service is on.
Result<std::optional<TorSettings>> tor_settings(std::optional<TorFile> file, const std::string& config_dir,
                                               const std::string& data_dir) {
  // A missing section is treated as an empty one, so the defaults go through the same checks.
  TorFile t = file ? std::move(*file) : TorFile{};
  TorSettings s;
  s.dir = t.dir ? resolve_path(config_dir, *t.dir) : path_join(data_dir, "tor");
  s.port = t.port.value_or(80);
  // Only an explicit 0 can get here, as a missing port has already become 80.
  if (s.port == 0) return Error("tor.port must be a port");
  // The default lies under s.dir, so that must be settled first: with a data directory of /d and
  // neither path given, the key file is /d/tor/hs_ed25519_secret_key.
  s.key_file = t.key_file ? resolve_path(config_dir, *t.key_file) : path_join(s.dir, "hs_ed25519_secret_key");

  toml::Table client;
  if (t.client && !t.client->empty()) {
    client = *t.client;
    // Only a storage value that is a table is searched here; one of another kind is left for the
    // builder to judge.
    if (auto it = client.find("storage"); it != client.end() && it->second.value.kind() == toml::Kind::Table) {
      const auto& storage = it->second.value.as_table();
      for (const char* key : {"state_dir", "cache_dir", "keystore"}) {
        if (storage.contains(key))
          return Error(fmt::format(
              "{}.storage.{} can't be set: tor.dir is where Tor keeps its state, and tor.key_file the onion's key",
              kClientName, key));
      }
    }
  }
  std::vector<std::string> unknown;
  auto builder = tor::ClientConfigBuilder::read(client, unknown);
  if (!builder) return Error("invalid " + kClientName, std::move(builder).error());
  if (!unknown.empty()) return Error(fmt::format("unknown setting {}.{}", kClientName, unknown.front()));
  // Set after the table is read and before build, so the state and cache always lie under s.dir
  // whatever else the client table holds.
  builder->set_state_dir(path_join(s.dir, "state"));
  builder->set_cache_dir(path_join(s.dir, "cache"));
  builder->set_client_only(true);
  auto built = builder->build();
  if (!built) return Error("invalid " + kClientName, std::move(built).error());
  s.client_config = std::move(built).value();

  auto service = onion_service_settings(t.service.value_or(toml::Table{}));
  if (!service) return std::move(service).error();
  s.service_config = std::move(service).value();
  s.onion_location = t.onion_location.value_or(true);
  // enabled is optional, and a missing one counts as off. The test comes this late so that a
  // mistake in a disabled section is still reported.
  if (t.enabled != true) return std::optional<TorSettings>{};
  // The tables as written are kept beside the built configurations. They can be moved out only
  // here, because the builders above worked from copies of them.
  s.client_table = std::move(t.client);
  s.service_table = std::move(t.service);
  return std::optional<TorSettings>{std::move(s)};
}

// The directory URL and the email are checked even with TLS off. The domain is checked only with
// TLS on, so a relay without TLS may have a public URL that tls_domain would refuse.
Result<std::optional<TlsSettings>> tls_settings(std::optional<TlsFile> file, const std::string& config_dir,
                                               const std::string& data_dir, const std::string& public_url) {
  TlsFile t = file ? std::move(*file) : TlsFile{};
  TlsSettings s;
  s.directory = t.directory.value_or(std::string(kDefaultAcmeDirectory));
  auto dir_url = parse_url(s.directory);
  if (!dir_url || dir_url->scheme != "https" || dir_url->host.empty())
    return Error(fmt::format("tls.directory must be the https URL of an ACME directory, eg {}", kDefaultAcmeDirectory));
  if (t.email && (t.email->find('@') == std::string::npos || has_unicode_white_space(*t.email)))
    return Error("tls.email must be an email address");
  if (t.enabled != true) return std::optional<TlsSettings>{};
  auto domain = tls_domain(public_url);
  if (!domain) return std::move(domain).error();
  s.domain = std::move(domain).value();
  s.dir = t.dir ? resolve_path(config_dir, *t.dir) : path_join(data_dir, "tls");
  s.email = std::move(t.email);
  // A missing http_bind means port 80 on all interfaces, while an empty string leaves it
  // unassigned, so the two must not be treated alike.
  if (!t.http_bind) s.http_bind = "[::]:80";
  else if (!t.http_bind->empty()) s.http_bind = std::move(t.http_bind);
  return std::optional<TlsSettings>{std::move(s)};
}

}  // namespace

// Turns the file's optional settings into a complete Config, or returns the first error met. The
// order of the blocks matters beyond which error shows: the public URL is needed by the [tls]
// section, the data directory by both [tor] and [tls], and the outcome of [tls] by the default
// listener.
Result<Config> settings_from_file(File f, std::string_view config_path, const UserDirs& dirs) {
  Config c;
  // Relative paths in the file are taken against the file's own directory.
  std::string parent = parent_path(config_path);
  // A bare file name has no parent, so its relative paths are taken from the current directory.
  const std::string config_dir = normalize_path(parent.empty() ? "." : parent);

  // The operator's pubkey and the web of trust's damping and minimum weight,
  // checked before anything is derived.
  if (f.pubkey && !parse_hex32(*f.pubkey)) return Error("pubkey must be a pubkey in 64 lowercase hex");
  c.wot_damping = f.wot_damping.value_or(0.85);
  // Written as a negated range test so that NaN is refused too: every comparison with NaN is
  // false, and `wot_damping <= 0 || wot_damping >= 1` would let it through.
  if (!(c.wot_damping > 0 && c.wot_damping < 1)) return Error("wot_damping must be between 0 and 1");
  c.wot_min_weight = f.wot_min_weight.value_or(0.01);
  if (!(c.wot_min_weight > 0 && c.wot_min_weight <= 1))
    return Error("wot_min_weight must be above 0 and at most 1");

  // The relay's address, which must be given, and its public http(s) address:
  // as given, or the relay's with "ws" turned into "http".
  if (!f.url) return Error("url must be set, eg url = \"wss://relay.example.com/\"");
  // Kept as given; the scheme is checked only on the public address made from it.
  c.url = *f.url;
  std::string public_url;
  if (f.public_url) public_url = *f.public_url;
  else if (c.url.size() >= 2 && c.url.starts_with("ws")) public_url = "http" + c.url.substr(2);
  else public_url = c.url;
  // Covers the derived address as well, so a url of some other scheme, with no public_url given,
  // is refused here under the name public_url.
  auto pu = check_http_url(std::move(public_url), "public_url");
  if (!pu) return std::move(pu).error();
  c.public_url = std::move(pu).value();

  // The software link and the icon and banner images: each an http(s) address,
  // or empty to leave it out.
  if (!f.software) c.software = std::string(kDefaultSoftware);
  else if (!f.software->empty()) {
    // Reached only for a non-empty value; an empty one leaves c.software untouched, unlike a
    // missing one, which gets the default.
    auto s = check_http_url(*f.software, "software");
    if (!s) return std::move(s).error();
    c.software = std::move(s).value();
  }
  auto icon = image_setting(f.icon, "icon");
  if (!icon) return std::move(icon).error();
  c.icon = std::move(icon).value();
  auto banner = image_setting(f.banner, "banner");
  if (!banner) return std::move(banner).error();
  c.banner = std::move(banner).value();

  // The data directory (given, the system's for root, else under the user's data
  // home) and the secret key file, which lives in it unless given.
  std::string data_dir;
  // The first match wins, so root gets the system directory even when a data home is set. For a
  // user with only a home of /home/a, the result is /home/a/.local/share/kavro-relay. Giving
  // secret_key_file doesn't lift the need for a data directory.
  if (f.data_dir) data_dir = resolve_path(config_dir, *f.data_dir);
  else if (dirs.is_root) data_dir = "/var/lib/kavro-relay";
  else if (dirs.data_home) data_dir = path_join(*dirs.data_home, "kavro-relay");
  else if (dirs.home) data_dir = path_join(path_join(*dirs.home, ".local/share"), "kavro-relay");
  else
    return Error(
        "neither HOME nor XDG_DATA_HOME is set, so there's no default place to keep data; set data_dir");
  c.secret_key_file = f.secret_key_file ? resolve_path(config_dir, *f.secret_key_file)
                                        : path_join(data_dir, "secret.key");

  // The [tor] and [tls] sections, whose default paths lie in the data directory.
  auto tor = tor_settings(std::move(f.tor), config_dir, data_dir);
  // f.tor has been moved from by now, as f.tls is after the next call, so neither may be read
  // further down.
  if (!tor) return std::move(tor).error();
  c.tor = std::move(tor).value();
  auto tls = tls_settings(std::move(f.tls), config_dir, data_dir, c.public_url);
  if (!tls) return std::move(tls).error();
  c.tls = std::move(tls).value();

  // The listeners (the plain one may not share TLS's http_bind; an empty
  // metrics_bind turns metrics off) and the database and search directories.
  c.bind = f.bind ? *f.bind : default_bind(c.tls.has_value());
  // Compares the two strings as written, after the defaults are filled in; the defaults
  // themselves, ports 443 and 80, never clash.
  if (c.tls && c.tls->http_bind && *c.tls->http_bind == c.bind)
    return Error("tls.http_bind and bind can't be the same address");
  if (!f.metrics_bind) c.metrics_bind = "127.0.0.1:13133";
  else if (!f.metrics_bind->empty()) c.metrics_bind = f.metrics_bind;
  // Neither directory has a setting of its own here: both follow data_dir.
  c.db_dir = path_join(data_dir, "db");
  c.search_dir = path_join(data_dir, "search");

  // Everything else: the file's value or the default.
  c.map_size = f.map_size.value_or(1ull << 40);
  c.name = f.name.value_or("Kavro Relay");
  c.description = f.description.value_or("");
  // This and the next three stay optional: a setting that is missing from the file is passed on as
  // none.
  c.pubkey = f.pubkey;
  c.contact = f.contact;
  c.real_ip_header = f.real_ip_header;
  c.write_policy_plugin = f.write_policy_plugin;
  c.log = f.log.value_or(std::string(kDefaultLog));
  c.nip85 = f.nip85.value_or(true);
  c.trends_interval = f.trends_interval.value_or(900);
  c.trends_expiration = f.trends_expiration.value_or(691200);
  c.max_message_size = f.max_message_size.value_or(4000000);
  c.max_subscriptions = f.max_subscriptions.value_or(20);
  c.max_filters = f.max_filters.value_or(100);
  c.max_subid_length = f.max_subid_length.value_or(100);
  c.default_limit = f.default_limit.value_or(100);
  c.max_limit = f.max_limit.value_or(1000);
  c.max_filter_values = f.max_filter_values.value_or(20000);
  c.max_future_seconds = f.max_future_seconds.value_or(900);
  c.auth_kinds = f.auth_kinds.value_or(std::vector<uint16_t>{});
  // value_or steps in only for a missing setting. A list given as empty stays empty, so
  // `indexed_tags = []` drops all three defaults, and the same goes for the other lists here.
  c.indexed_tags = f.indexed_tags.value_or(std::vector<std::string>{"proxy", "client", "content-warning"});
  c.history = f.history.value_or(true);
  c.history_excluded_kinds = f.history_excluded_kinds.value_or(std::vector<uint16_t>{30382, 30383, 30384, 30385});
  c.history_max_versions = f.history_max_versions.value_or(20);
  c.search = f.search.value_or(true);
  c.search_excluded_kinds = f.search_excluded_kinds.value_or(default_search_excluded_kinds());
  c.search_commit_ms = f.search_commit_ms.value_or(1000);
  c.nsfw_hashtags = f.nsfw_hashtags.value_or(default_nsfw_hashtags());
  c.negentropy = f.negentropy.value_or(true);
  c.negentropy_max_events = f.negentropy_max_events.value_or(1000000);
  c.wot_full_trust = f.wot_full_trust.value_or(100000);
  c.wot_budget = f.wot_budget.value_or(10000);
  c.hot_half_life = f.hot_half_life.value_or(86400);
  c.rank_step = f.rank_step.value_or(0.05);
  c.write_policy_timeout_seconds = f.write_policy_timeout_seconds.value_or(10);

  // The seeds of the web of trust: the operator's own key unless listed.
  if (f.wot_seeds) {
    // A given list stands alone, even an empty one: the operator's key isn't added to it.
    auto seeds = parse_wot_seeds(*f.wot_seeds);
    if (!seeds) return std::move(seeds).error();
    c.wot_seeds = std::move(seeds).value();
  } else if (c.pubkey) {
    // Dereferenced without a test because the pubkey already passed parse_hex32 at the top; that
    // check has to stay ahead of this line. With neither seeds nor a pubkey, the list stays empty.
    c.wot_seeds.push_back(*parse_hex32(*c.pubkey));
  }
  return c;
}

}  // namespace kavro
