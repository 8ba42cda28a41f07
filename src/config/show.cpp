// `config show`: the settings in effect as a TOML document.
#include <limits>

#include "base/paths.h"
#include "base/text.h"
#include "config/config.h"

namespace kavro {

namespace {

// The empty braces are the key's position: these entries come from no source text. Putting the
// same key again replaces its value.
void put(toml::Table& t, std::string key, toml::Value v) { t[std::move(key)] = toml::Entry{{}, std::move(v)}; }
toml::Value text(std::string_view s) { return toml::Value::string(std::string(s)); }
// A path may hold bytes that aren't UTF-8, which a TOML document can't, so such a path is shown in
// altered form.
toml::Value path_to_toml(std::string_view p) { return toml::Value::string(lossy_utf8(p)); }
toml::Value flag(bool b) { return toml::Value::boolean(b); }
// TOML integers are signed 64-bit: larger values are shown as the largest.
toml::Value number(uint64_t v) {
  // An unsigned 18446744073709551615 is therefore shown as 9223372036854775807, while values up to
  // that limit pass unchanged.
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return toml::Value::integer_from(v > kMax ? kMax : v);
}
toml::Value real(double d) { return toml::Value::floating(d); }

toml::Value strings_to_toml(const std::vector<std::string>& list) {
  toml::Array a;
  for (const auto& s : list) a.push_back(text(s));
  return toml::Value::array(std::move(a));
}

toml::Value kinds_to_toml(const std::vector<uint16_t>& kinds) {
  toml::Array a;
  for (auto k : kinds) a.push_back(toml::Value::integer_from(k));
  return toml::Value::array(std::move(a));
}

// Keeps the three states apart: a URL is written as it is, an image turned off as the empty
// string, and for the built-in image the key is left out altogether.
void put_image(toml::Table& t, const char* key, const ImageSetting& image) {
  if (image.kind == ImageSetting::Kind::Url) put(t, key, text(image.url));
  else if (image.kind == ImageSetting::Kind::Off) put(t, key, text(""));
}

}  // namespace

// Builds the document in memory and writes it once at the end. The order of the calls doesn't show
// in the output, because the table sorts its keys. An unset option is treated in one of two ways:
// some are written as an empty string, such as `metrics_bind`, and others are left out, such as
// `pubkey`. A new setting has to be added here by hand to be shown.
std::string Config::to_toml() const {
  toml::Table doc;
  put(doc, "url", text(url));
  put(doc, "public_url", text(public_url));
  put(doc, "bind", text(bind));
  put(doc, "metrics_bind", text(metrics_bind.value_or("")));
  if (real_ip_header) put(doc, "real_ip_header", text(*real_ip_header));
  put(doc, "log", text(log));
  // The settings hold the database's own directory, while the file's key names the one above it,
  // so the parent is shown: with a db_dir of /srv/relay/db, data_dir is /srv/relay.
  put(doc, "data_dir", path_to_toml(parent_path(db_dir)));
  put(doc, "map_size", number(map_size));
  put(doc, "name", text(name));
  put(doc, "description", text(description));
  if (pubkey) put(doc, "pubkey", text(*pubkey));
  if (contact) put(doc, "contact", text(*contact));
  put(doc, "software", text(software.value_or("")));
  put_image(doc, "icon", icon);
  put_image(doc, "banner", banner);
  put(doc, "secret_key_file", path_to_toml(secret_key_file));
  put(doc, "nip85", flag(nip85));
  put(doc, "trends_interval", number(trends_interval));
  put(doc, "trends_expiration", number(trends_expiration));
  put(doc, "max_message_size", number(max_message_size));
  put(doc, "max_subscriptions", number(max_subscriptions));
  put(doc, "max_filters", number(max_filters));
  put(doc, "max_subid_length", number(max_subid_length));
  put(doc, "default_limit", number(default_limit));
  put(doc, "max_limit", number(max_limit));
  put(doc, "max_filter_values", number(max_filter_values));
  put(doc, "max_future_seconds", number(max_future_seconds));
  put(doc, "auth_kinds", kinds_to_toml(auth_kinds));
  put(doc, "indexed_tags", strings_to_toml(indexed_tags));
  put(doc, "history", flag(history));
  put(doc, "history_excluded_kinds", kinds_to_toml(history_excluded_kinds));
  put(doc, "history_max_versions", number(history_max_versions));
  put(doc, "search", flag(search));
  put(doc, "search_excluded_kinds", kinds_to_toml(search_excluded_kinds));
  put(doc, "search_commit_ms", number(search_commit_ms));
  put(doc, "nsfw_hashtags", strings_to_toml(nsfw_hashtags));
  put(doc, "negentropy", flag(negentropy));
  put(doc, "negentropy_max_events", number(negentropy_max_events));
  {
    toml::Array seeds;
    // Seeds are held as 32 raw bytes and shown as 64 hex digits each, whatever form they were
    // given in.
    for (const auto& k : wot_seeds) seeds.push_back(text(to_hex(k)));
    put(doc, "wot_seeds", toml::Value::array(std::move(seeds)));
  }
  put(doc, "wot_damping", real(wot_damping));
  put(doc, "wot_full_trust", number(wot_full_trust));
  put(doc, "wot_min_weight", real(wot_min_weight));
  put(doc, "wot_budget", number(wot_budget));
  put(doc, "hot_half_life", number(hot_half_life));
  put(doc, "rank_step", real(rank_step));
  if (write_policy_plugin) put(doc, "write_policy_plugin", text(*write_policy_plugin));
  put(doc, "write_policy_timeout_seconds", number(write_policy_timeout_seconds));

  toml::Table t;
  // Written whether or not TLS is on, so the table is always there and a disabled one holds just
  // `enabled = false`. The remaining keys exist only when the settings were resolved. The domain
  // isn't among them, as the file has no key for it.
  put(t, "enabled", flag(tls.has_value()));
  if (tls) {
    put(t, "dir", path_to_toml(tls->dir));
    if (tls->email) put(t, "email", text(*tls->email));
    put(t, "directory", text(tls->directory));
    put(t, "http_bind", text(tls->http_bind.value_or("")));
  }
  put(doc, "tls", toml::Value::table(std::move(t)));

  toml::Table o;
  put(o, "enabled", flag(tor.has_value()));
  if (tor) {
    put(o, "dir", path_to_toml(tor->dir));
    put(o, "key_file", path_to_toml(tor->key_file));
    // A 16-bit port always fits a TOML integer, so it needs no cap from number().
    put(o, "port", toml::Value::integer_from(tor->port));
    put(o, "onion_location", flag(tor->onion_location));
    // What is shown is the table as the user wrote it, not the client configuration made from it.
    // An empty table is left out like an absent one; the same holds for the service table below.
    if (tor->client_table && !tor->client_table->empty())
      put(o, tor::kClientTableKey, toml::Value::table(*tor->client_table));
    if (tor->service_table && !tor->service_table->empty())
      put(o, "service", toml::Value::table(*tor->service_table));
  }
  put(doc, "tor", toml::Value::table(std::move(o)));
  return toml::write(doc);
}

}  // namespace kavro
