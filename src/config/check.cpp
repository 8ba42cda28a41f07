/*
 * Builds a report on a resolved configuration in two stages. First gather reads the relay key, the
 * record-size warnings of the data files, the stored certificate and the onion key into one Facts;
 * then one of two formatters turns the settings and those facts into text lines or a JSON
 * document. A relay or onion key that fails to load ends the report with that error, while a
 * certificate that fails to load becomes part of it. run_check supplies this machine's host and
 * clock, and prints only a finished report.
 */
#include "config/check.h"

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/host.h"
#include "base/text.h"
#include "checkpoint/checkpoint.h"
#include "checkpoint/zfs.h"
#include "config/config.h"
#include "json/json.h"
#include "json/pretty.h"
#include "key/relay_key.h"
#include "log/log.h"
#include "tls/certificate.h"
#include "tor/onion_key.h"

namespace kavro {

namespace {

// With [tls] on: the certificate's days left, or why one is to be got.
struct TlsState {
  std::optional<uint64_t> days_left;  // none: no certificate yet, or `error`
  // Never set together with days_left; with both empty, loading worked but found no certificate.
  std::optional<Error> error;
};

// What gather found, for either formatter. tls is set exactly when config.tls is, so the
// formatters test only the setting before they dereference it.
struct Facts {
  // None when loading succeeded without finding a key; the text report then says that one is to be
  // made, and the JSON one holds null.
  std::optional<std::string> pubkey;
  std::vector<ZfsRecordSizeWarning> storage;
  std::optional<TlsState> tls;
  std::optional<std::string> onion_url;  // with [tor] on and a key
};

// Hands failures back as data instead of a failed Result, so a broken certificate still leaves a
// full report.
TlsState tls_state(const TlsSettings& tls, int64_t now) {
  auto state_dir = tls::acme_state_dir(tls.dir, tls.directory);
  if (!state_dir) return {std::nullopt, std::move(state_dir).error()};
  auto cert = tls::load_certificate(*state_dir, tls.domain);
  if (!cert) return {std::nullopt, std::move(cert).error()};
  // Success with no certificate: both fields stay empty, which is how the formatters tell this
  // from a failure.
  if (!*cert) return {};
  return {tls::days_left((*cert)->not_after, now), std::nullopt};
}

// Stops at the first key file that fails, the relay key before the onion key. `now` is used for
// nothing but the certificate's days left.
Result<Facts> gather(const Config& config, Host& host, int64_t now) {
  Facts f;
  auto key = load_relay_key(config.secret_key_file);
  if (!key) return std::move(key).error();
  if (*key) f.pubkey = (*key)->pubkey_hex();
  const DataFilePaths files = data_file_paths(config.db_dir);
  f.storage = zfs_record_size_warnings({files[0], files[1]}, host);
  if (config.tls) f.tls = tls_state(*config.tls, now);
  if (config.tor) {
    auto onion = tor::read_onion_key_file(config.tor->key_file);
    if (!onion) return std::move(onion).error();
    if (*onion) f.onion_url = tor::onion_relay_url((*onion)->onion_address, config.tor->port);
  }
  return f;
}

std::string text_report(const Config& config, const Facts& f) {
  std::string out;
  const auto line = [&](const std::string& text) { out += text + "\n"; };
  line(fmt::format("url: {}", config.url));
  line(fmt::format("database: {}", config.db_dir));
  line(f.pubkey ? fmt::format("key: {}, in {}", *f.pubkey, config.secret_key_file)
                : fmt::format("key: a new one to be made in {}", config.secret_key_file));
  for (const ZfsRecordSizeWarning& w : f.storage) line(fmt::format("storage: {}", w.text()));
  // No warnings still gets a line, so the text report always speaks of storage; the JSON one has
  // an empty array instead.
  if (f.storage.empty()) line("storage: suits LMDB");
  line(fmt::format("nip85: {}", config.nip85 ? "on" : "off"));
  // Four cases: off, failed to load, loaded, and none yet. The last is what remains once error and
  // days_left are both ruled out, so a new field in TlsState needs a branch before it.
  if (!config.tls) {
    line("tls: off");
  } else if (f.tls->error) {
    line(fmt::format("tls: {}, with a new certificate to be got, since {}", config.tls->domain,
                     f.tls->error->one_line()));
  } else if (f.tls->days_left) {
    line(fmt::format("tls: {}, with a certificate that expires in {} days, in {}", config.tls->domain,
                     *f.tls->days_left, config.tls->dir));
  } else {
    line(fmt::format("tls: {}, with a certificate to be got from {}", config.tls->domain, config.tls->directory));
  }
  if (!config.tor) line("tor: off");
  else if (!f.onion_url) line(fmt::format("tor: on, with a new key to be made in {}", config.tor->key_file));
  else line(fmt::format("tor: {}, with the key in {}", *f.onion_url, config.tor->key_file));
  line("the configuration is valid");
  return out;
}

// A JSON string of `text`, which JSON can hold only when it is UTF-8; the
// error names it, lossily, as `what`.
Result<json::Value> json_text(const std::string& text, std::string_view what) {
  if (!is_valid_utf8(text))
    return Error(fmt::format("{} {} is not valid UTF-8, which JSON can't hold", what, lossy_utf8(text)));
  return json::Value::string(text);
}

// A string that isn't UTF-8 doesn't stop the building: null takes its place, and the remembered
// error is returned at the end instead of the document.
Result<std::string> json_report(const Config& config, const Facts& f) {
  std::optional<Error> failed;
  // The string of `text`, or null after remembering the first failure.
  const auto str = [&](const std::string& text, std::string_view what) {
    auto v = json_text(text, what);
    if (v) return std::move(v).value();
    // Later failures are dropped: if both the database directory and the key file's path are bad,
    // the error names the database directory.
    if (!failed) failed = std::move(v).error();
    return json::Value();
  };
  const auto optional_str = [&](const std::optional<std::string>& text, std::string_view what) {
    return text ? str(*text, what) : json::Value();
  };
  using json::Value;

  // Made in the document's order, so the first path that fails is the first shown.
  std::vector<json::Member> doc;
  doc.push_back({"valid", Value::boolean(true)});
  doc.push_back({"url", str(config.url, "the url")});
  doc.push_back({"database", str(config.db_dir, "the database directory")});
  doc.push_back({"key", Value::object({{"pubkey", optional_str(f.pubkey, "the public key")},
                                       {"file", str(config.secret_key_file, "the key file")}})});
  std::vector<Value> storage;
  for (const ZfsRecordSizeWarning& w : f.storage)
    storage.push_back(Value::object({{"file", str(w.path, "the data file")},
                                     {"record_size", Value::uint(w.record_size)},
                                     {"dataset", optional_str(w.dataset, "the ZFS dataset")},
                                     {"problem", str(w.text(), "the storage warning")}}));
  doc.push_back({"storage", Value::array(std::move(storage))});
  doc.push_back({"nip85", Value::boolean(config.nip85)});
  // Stays null when TLS is off. When it's on, days_left and error are both null if there's no
  // certificate yet.
  Value tls;
  if (config.tls) {
    const TlsSettings& t = *config.tls;
    tls = Value::object(
        {{"domain", str(t.domain, "the TLS domain")},
         {"dir", str(t.dir, "the TLS directory")},
         {"directory", str(t.directory, "the ACME directory URL")},
         {"days_left", f.tls->days_left ? Value::uint(*f.tls->days_left) : Value()},
         {"error", f.tls->error ? str(f.tls->error->one_line(), "the certificate's error") : Value()}});
  }
  doc.push_back({"tls", std::move(tls)});
  Value tor;
  if (config.tor)
    tor = Value::object({{"url", optional_str(f.onion_url, "the onion URL")},
                         {"key_file", str(config.tor->key_file, "the onion key file")}});
  doc.push_back({"tor", std::move(tor)});
  // Must come before printing, since the document may hold nulls that stand for failed strings.
  if (failed) return std::move(*failed);
  return json::to_pretty_string(Value::object(std::move(doc))) + "\n";
}

}  // namespace

Result<std::string> check_report(const Config& config, bool json, Host& host, int64_t now) {
  auto facts = gather(config, host, now);
  if (!facts) return std::move(facts).error();
  if (json) return json_report(config, *facts);
  return text_report(config, *facts);
}

Status run_check(const Config& config, bool json) {
  auto report = check_report(config, json, system_host(), tls::now_seconds());
  if (!report) return std::move(report).error();
  log::write_stdout(*report);
  return Status();
}

}  // namespace kavro
