// Locating the config file and reading its text into `File`.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <functional>
#include <limits>

#include <fmt/format.h>

#include "base/paths.h"
#include "base/text.h"
#include "config/config.h"

namespace kavro {

namespace {
// One test covers two cases: an empty value has its terminating zero at v[0], so it fails the "/"
// check just as a relative path does. The value is copied out because the pointer from getenv may
// stop being valid once the environment changes.
std::optional<std::string> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || v[0] != '/') return std::nullopt;
  return std::string(v);
}
}  // namespace

UserDirs UserDirs::from_environment() {
  UserDirs d;
  d.home = absolute_env("HOME");
  d.config_home = absolute_env("XDG_CONFIG_HOME");
  d.data_home = absolute_env("XDG_DATA_HOME");
  // The effective user id is the one that counts, so a process started by another user but running
  // with root's rights is root here.
  d.is_root = geteuid() == 0;
  return d;
}

// Gives the candidates in order of preference, one or two of them. The home directory is only a
// fallback: with both variables set, the file under `.config` in the home is not looked at. The
// system path is there even when neither is set, so the list is never empty.
std::vector<std::string> config_file_candidates(const UserDirs& dirs) {
  std::vector<std::string> out;
  if (dirs.config_home) out.push_back(path_join(*dirs.config_home, kUserConfigFile));
  else if (dirs.home) out.push_back(path_join(path_join(*dirs.home, ".config"), kUserConfigFile));
  out.emplace_back(kSystemConfigFile);
  return out;
}

// A path given with --config is returned without being looked at, so a missing or unreadable file
// shows up only when read_config_text opens it. Without one, candidates are tried in order, and
// anything there that isn't a regular file, such as a directory, is passed over.
Result<std::string> find_config_file(const std::optional<std::string>& config, const UserDirs& dirs) {
  if (config) return *config;
  auto candidates = config_file_candidates(dirs);
  for (const auto& c : candidates) {
    struct stat st;
    if (stat(c.c_str(), &st) == 0) {
      if (S_ISREG(st.st_mode)) return c;
    } else if (errno == EACCES || errno == EPERM) {
      // Taken anyway: reading it then says why it can't be read.
      return c;
    }
  }
  // Reached when no candidate was taken; the message names each place tried, joined by " or ", in
  // the order of the search.
  std::string list;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (i) list += " or ";
    list += lossy_utf8(candidates[i]);
  }
  return Error(fmt::format(
      "no config file at {}; write one with url set (kavro-relay.example.toml lists every setting), "
      "or name one with --config",
      list));
}

// Reads in chunks of up to 64 KiB until read returns 0, so the size need not be known beforehand.
// UTF-8 is checked once on the whole text, since a character may be split between two chunks.
Result<std::string> read_config_text(const std::string& path) {
  auto fail = [&](Error cause) {
    return Error(fmt::format("couldn't read the config file {}", lossy_utf8(path)), std::move(cause));
  };
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::from_errno(errno));
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno before the message is made.
      int e = errno;
      close(fd);
      return fail(Error::from_errno(e));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  if (!is_valid_utf8(text)) return fail(Error("stream did not contain valid UTF-8"));
  return text;
}

// ---- the typed reading ----

namespace {

// A fault at a place in the text; turned into the reader's message at the end.
struct Fault {
  std::string message;
  // Kept as a position and not as finished text, because the readers see only values; parse_file
  // has the source text needed to show the place.
  toml::Position at;
};

// Names the offending value for a message, scalars with their value and containers by kind alone.
// The result is the first half of, for example, "invalid type: integer `5`, expected a string".
std::string found(const toml::Value& v) {
  using K = toml::Kind;
  switch (v.kind()) {
    case K::String: return "string " + quoted(v.as_string());
    case K::Integer: return "integer `" + v.scalar_text() + "`";
    case K::Float: return "floating point `" + v.scalar_text() + "`";
    case K::Boolean: return "boolean `" + v.scalar_text() + "`";
    case K::Array: return "sequence";
    case K::Table: return "map";
    default: return "datetime";
  }
}

Fault wrong_kind(const toml::Value& v, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", found(v), expected), v.position()};
}

using Outcome = std::optional<Fault>;  // none: read fine

// Like the other readers below, it sets `out` only on success. A fault therefore leaves the
// optional empty, and an engaged optional means the key was written in the file.
Outcome read_string(const toml::Value& v, std::optional<std::string>& out) {
  if (v.kind() != toml::Kind::String) return wrong_kind(v, "a string");
  out = v.as_string();
  return std::nullopt;
}

Outcome read_bool(const toml::Value& v, std::optional<bool>& out) {
  if (v.kind() != toml::Kind::Boolean) return wrong_kind(v, "a boolean");
  out = v.as_bool();
  return std::nullopt;
}

// Takes an integer only when it fits U. For a uint16_t, 65535 is read, while 70000 gives "invalid
// value: integer `70000`, expected u16". The sign is held apart from the magnitude, so -1 is
// refused by its sign and a negative zero is still taken as 0.
template <typename U>
Outcome read_unsigned(const toml::Value& v, std::optional<U>& out, std::string_view name) {
  if (v.kind() != toml::Kind::Integer) return wrong_kind(v, name);
  auto i = v.as_integer();
  if ((i.negative && i.magnitude != 0) || i.magnitude > std::numeric_limits<U>::max())
    return Fault{fmt::format("invalid value: integer `{}`, expected {}", v.scalar_text(), name), v.position()};
  out = static_cast<U>(i.magnitude);
  return std::nullopt;
}

Outcome read_u64(const toml::Value& v, std::optional<uint64_t>& out) { return read_unsigned(v, out, "u64"); }
Outcome read_u32(const toml::Value& v, std::optional<uint32_t>& out) { return read_unsigned(v, out, "u32"); }
Outcome read_u16(const toml::Value& v, std::optional<uint16_t>& out) { return read_unsigned(v, out, "u16"); }

// A whole number is accepted where a fraction is expected, so `rank_step = 1` reads as 1.0. The
// sign is put back after the conversion because the magnitude carries none. Integers beyond 2^53
// may lose their lowest digits.
Outcome read_f64(const toml::Value& v, std::optional<double>& out) {
  if (v.kind() == toml::Kind::Float) {
    out = v.as_float();
    return std::nullopt;
  }
  if (v.kind() == toml::Kind::Integer) {
    auto i = v.as_integer();
    double d = static_cast<double>(i.magnitude);
    out = i.negative ? -d : d;
    return std::nullopt;
  }
  return wrong_kind(v, "f64");
}

// Reads each element with `elem` and stops at the first fault, whose position is that of the
// element and not of the list. An empty array gives an engaged, empty vector, which stays distinct
// from an absent key.
template <typename T, typename ElemRead>
Outcome read_list(const toml::Value& v, std::optional<std::vector<T>>& out, ElemRead elem) {
  if (v.kind() != toml::Kind::Array) return wrong_kind(v, "a sequence");
  std::vector<T> items;
  for (const auto& item : v.as_array()) {
    std::optional<T> one;
    if (auto f = elem(item, one)) return f;
    // `one` may be dereferenced here only because a reader that reports no fault has set it; a new
    // element reader must keep to that.
    items.push_back(std::move(*one));
  }
  // Stored only after the whole list has been read, so a list with a bad element leaves nothing
  // behind.
  out = std::move(items);
  return std::nullopt;
}

Outcome read_strings(const toml::Value& v, std::optional<std::vector<std::string>>& out) {
  return read_list<std::string>(v, out, read_string);
}
Outcome read_kinds(const toml::Value& v, std::optional<std::vector<uint16_t>>& out) {
  return read_list<uint16_t>(v, out, read_u16);
}

// Keeps the table as written, without checking the keys inside it. It serves the Tor tables, whose
// contents read_record doesn't match against a list of keys.
Outcome read_table(const toml::Value& v, std::optional<toml::Table>& out) {
  if (v.kind() != toml::Kind::Table) return wrong_kind(v, "a table");
  out = v.as_table();
  return std::nullopt;
}

// A record's keys in declaration order, each with its reader.
template <typename R>
struct KeyReader {
  const char* name;
  // Stores the value into its member of R and returns the fault, if there is one. The name beside
  // it is a bare pointer, so it must point to text that outlives the list, as a literal does.
  std::function<Outcome(const toml::Value&, R&)> read;
};

// Lists the names in declaration order, giving "one of `enabled`, `dir`, ..." for the message
// about an unknown key.
template <typename R>
std::string expected_list(const std::vector<KeyReader<R>>& keys) {
  std::string s = "one of ";
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i) s += ", ";
    s += fmt::format("`{}`", keys[i].name);
  }
  return s;
}

// Reads a table (keys in byte order, the first fault wins) or, for an array, its
// elements as the keys in declaration order.
template <typename R>
Outcome read_record(const toml::Value& v, R& out, const std::vector<KeyReader<R>>& keys, std::string_view record) {
  if (v.kind() == toml::Kind::Array) {
    // The array form has no way to leave a key out: `tls` has five keys, so an array of four is
    // refused with "invalid length 4", and each element must have the kind its key asks for. Only
    // `tls` and `tor` can come this way, since parse_file always passes a table for the root.
    const auto& items = v.as_array();
    if (items.size() < keys.size())
      return Fault{fmt::format("invalid length {}, expected struct {} with {} elements", items.size(), record,
                               keys.size()),
                   v.position()};
    for (size_t i = 0; i < keys.size(); ++i)
      if (auto f = keys[i].read(items[i], out)) return f;
    return std::nullopt;
  }
  if (v.kind() != toml::Kind::Table) return wrong_kind(v, fmt::format("struct {}", record));
  // Only keys present in the table are visited, so an absent key leaves its optional empty and is
  // no fault. An unknown key is one, which catches misspellings, and it is reported at the key's
  // own position rather than the value's.
  for (const auto& [key, entry] : v.as_table()) {
    const KeyReader<R>* reader = nullptr;
    for (const auto& k : keys)
      if (key == k.name) reader = &k;
    if (reader == nullptr)
      return Fault{fmt::format("unknown field `{}`, expected {}", key, expected_list(keys)), entry.key_position};
    if (auto f = reader->read(entry.value, out)) return f;
  }
  return std::nullopt;
}

// NAME serves as both the key in the file and the member of R, so renaming a member also renames
// the key users write.
#define KEY(R, NAME, FN) \
  KeyReader<R> { #NAME, [](const toml::Value& v, R& r) { return FN(v, r.NAME); } }

// The order of this list is part of the format: it gives the array form its meaning and the error
// message its order. Built on first use and shared afterwards.
const std::vector<KeyReader<TlsFile>>& tls_keys() {
  static const std::vector<KeyReader<TlsFile>> keys = {
      KEY(TlsFile, enabled, read_bool),  KEY(TlsFile, dir, read_string),
      KEY(TlsFile, email, read_string),  KEY(TlsFile, directory, read_string),
      KEY(TlsFile, http_bind, read_string),
  };
  return keys;
}

// The client table is spelled out without KEY because its name in the file comes from
// tor::kClientTableKey, while the member is `client`.
const std::vector<KeyReader<TorFile>>& tor_keys() {
  static const std::vector<KeyReader<TorFile>> keys = {
      KEY(TorFile, enabled, read_bool),
      KEY(TorFile, dir, read_string),
      KEY(TorFile, key_file, read_string),
      KEY(TorFile, port, read_u16),
      KEY(TorFile, onion_location, read_bool),
      KeyReader<TorFile>{tor::kClientTableKey,
                         [](const toml::Value& v, TorFile& r) { return read_table(v, r.client); }},
      KEY(TorFile, service, read_table),
  };
  return keys;
}

// Fills a local record and hands it over only when every key was read. An empty [tls] table still
// gives an engaged TlsFile with all its members unset, which differs from having no table.
Outcome read_tls(const toml::Value& v, std::optional<TlsFile>& out) {
  TlsFile t;
  if (auto f = read_record(v, t, tls_keys(), "TlsFile")) return f;
  out = std::move(t);
  return std::nullopt;
}

Outcome read_tor(const toml::Value& v, std::optional<TorFile>& out) {
  TorFile t;
  if (auto f = read_record(v, t, tor_keys(), "TorFile")) return f;
  out = std::move(t);
  return std::nullopt;
}

// Tolerated for old config files: read through and dropped.
Outcome read_anything(const toml::Value&, File&) { return std::nullopt; }

// The one list of accepted top-level keys: a setting added to `File` must be added here too, or
// its key is refused as unknown. `lmdb_sync` takes a value of whatever kind and stores nothing.
const std::vector<KeyReader<File>>& file_keys() {
  static const std::vector<KeyReader<File>> keys = {
      KEY(File, bind, read_string),
      KEY(File, metrics_bind, read_string),
      KEY(File, data_dir, read_string),
      KEY(File, map_size, read_u64),
      KeyReader<File>{"lmdb_sync", read_anything},
      KEY(File, url, read_string),
      KEY(File, public_url, read_string),
      KEY(File, name, read_string),
      KEY(File, description, read_string),
      KEY(File, pubkey, read_string),
      KEY(File, contact, read_string),
      KEY(File, software, read_string),
      KEY(File, icon, read_string),
      KEY(File, banner, read_string),
      KEY(File, secret_key_file, read_string),
      KEY(File, nip85, read_bool),
      KEY(File, trends_interval, read_u64),
      KEY(File, trends_expiration, read_u32),
      KEY(File, max_message_size, read_u64),
      KEY(File, max_subscriptions, read_u64),
      KEY(File, max_filters, read_u64),
      KEY(File, max_subid_length, read_u64),
      KEY(File, default_limit, read_u64),
      KEY(File, max_limit, read_u64),
      KEY(File, max_filter_values, read_u64),
      KEY(File, max_future_seconds, read_u64),
      KEY(File, indexed_tags, read_strings),
      KEY(File, history, read_bool),
      KEY(File, history_excluded_kinds, read_kinds),
      KEY(File, history_max_versions, read_u64),
      KEY(File, auth_kinds, read_kinds),
      KEY(File, search, read_bool),
      KEY(File, search_excluded_kinds, read_kinds),
      KEY(File, search_commit_ms, read_u64),
      KEY(File, nsfw_hashtags, read_strings),
      KEY(File, negentropy, read_bool),
      KEY(File, negentropy_max_events, read_u64),
      KEY(File, wot_seeds, read_strings),
      KEY(File, wot_damping, read_f64),
      KEY(File, wot_full_trust, read_u64),
      KEY(File, wot_min_weight, read_f64),
      KEY(File, wot_budget, read_u64),
      KEY(File, hot_half_life, read_u32),
      KEY(File, rank_step, read_f64),
      KEY(File, write_policy_plugin, read_string),
      KEY(File, write_policy_timeout_seconds, read_u64),
      KEY(File, real_ip_header, read_string),
      KEY(File, log, read_string),
      KEY(File, tls, read_tls),
      KEY(File, tor, read_tor),
  };
  return keys;
}

#undef KEY

}  // namespace

// Two kinds of failure come out of here: text that isn't TOML returns the parser's error, and a
// well-formed document with a wrong key or value returns a Fault rendered against the text. In the
// second case `file` may be partly filled, and it is dropped.
Result<File> parse_file(std::string_view text) {
  auto doc = toml::parse(text);
  if (!doc) return std::move(doc).error();
  File file;
  // Wrapped back into a Value so that the root goes through read_record just as the nested tables
  // do.
  toml::Value root = toml::Value::table(std::move(*doc));
  if (auto f = read_record(root, file, file_keys(), "File"))
    return Error(toml::format_error(text, {f->message, f->at}));
  return file;
}

}  // namespace kavro
