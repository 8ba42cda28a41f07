/*
 * Turns TOML tables into the option lines a Tor daemon takes, for its client side and for one
 * onion service. Both sides take the same path: read() copies a table into a builder and checks
 * kinds and simple ranges, setters put in what the caller decides, build() checks the values
 * against each other, and options() lists the checked result as name and value pairs. Keys that
 * aren't known are no error: their dotted paths collect in the caller's `unknown` list. Reading
 * and building stop at the first problem, whose message starts with the path or name of the
 * setting wherever one applies.
 */
#include "tor/tor.h"

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <string_view>

namespace kavro::tor {

namespace {

using toml::Kind;
using toml::Value;

// Upper bounds for read_integer. Both fit in 32 bits, so the cast to uint32_t in into_u32 loses
// nothing.
constexpr uint64_t kMaxI32 = 2147483647;
constexpr uint64_t kMaxU32 = 4294967295;

// An empty base adds no dot, so top-level keys keep their bare name: "" and "channel" give
// "channel", then "channel" and "padding" give "channel.padding". Array indexes are joined the
// same way, as in "bridges.bridges.0".
std::string join_path(std::string_view base, std::string_view key) {
  std::string out(base);
  if (!out.empty()) out += '.';
  out += key;
  return out;
}

// The value as messages show it: `string "3"`, "integer `-1`", or the bare kind
// for arrays and tables.
std::string describe(const Value& v) {
  std::string kind = toml::kind_name(v.kind());
  std::string text = v.scalar_text();
  // Arrays and tables have no scalar text, so their kind stands alone.
  if (text.empty()) return kind;
  if (v.kind() == Kind::String) return kind + " " + text;
  return kind + " `" + text + "`";
}

// For a value of the wrong TOML kind. A value of the right kind with unacceptable content goes to
// invalid_value instead.
Error invalid_type(std::string_view path, const Value& v, std::string_view expected) {
  return Error(std::string(path) + ": invalid type: " + describe(v) + ", expected " + std::string(expected));
}

// For channel.padding = "full" the message reads: channel.padding: invalid value: string "full",
// expected one of "normal", "reduced", "none".
Error invalid_value(std::string_view path, const Value& v, std::string_view expected) {
  return Error(std::string(path) + ": invalid value: " + describe(v) + ", expected " + std::string(expected));
}

// The kind is checked before as_string(), and the other readers keep the same order: an accessor
// is only called on a value of its own kind.
Result<std::string> read_string(const Value& v, std::string_view path) {
  if (v.kind() != Kind::String) return invalid_type(path, v, "a string");
  return v.as_string();
}

Result<bool> read_bool(const Value& v, std::string_view path) {
  if (v.kind() != Kind::Boolean) return invalid_type(path, v, "a boolean");
  return v.as_bool();
}

// Both bounds are inclusive. The sign and the magnitude come separately, so the sign has to be
// tested by itself: -5 has magnitude 5 and would otherwise pass a range of 1 to 10.
Result<uint64_t> read_integer(const Value& v, std::string_view path, uint64_t lo, uint64_t hi) {
  if (v.kind() != Kind::Integer) return invalid_type(path, v, "an integer");
  toml::Integer i = v.as_integer();
  // A negative zero is still zero.
  bool negative = i.negative && i.magnitude != 0;
  if (negative || i.magnitude < lo || i.magnitude > hi)
    return invalid_value(path, v, "an integer from " + std::to_string(lo) + " to " + std::to_string(hi));
  return i.magnitude;
}

// An array whose elements are all read by `each` with their index as the path's last part.
Status read_array(const Value& v, std::string_view path,
                  const std::function<Status(const Value&, const std::string&)>& each) {
  if (v.kind() != Kind::Array) return invalid_type(path, v, "an array");
  const toml::Array& items = v.as_array();
  for (size_t i = 0; i < items.size(); ++i) {
    // The first element that fails ends the loop. Elements before it have already been handed to
    // `each`, so whatever that stored stays stored; callers drop their half-filled result on
    // error.
    if (Status s = each(items[i], join_path(path, std::to_string(i))); !s) return s;
  }
  return {};
}

// Keeps the array's order. An empty array gives an empty list, not an error; whether a list may be
// empty is for build() to decide.
Result<std::vector<std::string>> read_strings(const Value& v, std::string_view path) {
  std::vector<std::string> out;
  Status s = read_array(v, path, [&](const Value& item, const std::string& p) -> Status {
    auto str = read_string(item, p);
    if (!str) return str.error();
    out.push_back(std::move(*str));
    return {};
  });
  if (!s) return s.error();
  return out;
}

// One known key of a table and the function that reads its value. The function gets the full
// dotted path, so that its errors can name the setting, and stores the value itself through its
// captures.
struct Key {
  std::string_view name;
  std::function<Status(const Value&, const std::string&)> read;
};

// Reads a table's known keys and notes the others (with their dotted path) without
// looking inside them. Stops at the first value that can't be read.
Status read_keys(const toml::Table& table, std::string_view prefix, std::vector<std::string>& unknown,
                 std::initializer_list<Key> keys) {
  // Named members, not a structured binding: clang 14 can't capture a binding in the lambda.
  for (const auto& member : table) {
    const auto& name = member.first;
    const auto& entry = member.second;
    // The path is built before the lookup because both outcomes need it: the `unknown` list and
    // the reader's error messages.
    std::string path = join_path(prefix, name);
    auto key = std::find_if(keys.begin(), keys.end(), [&](const Key& k) { return k.name == name; });
    if (key == keys.end()) {
      // An unknown table is noted once, by its own path, and its members aren't listed.
      unknown.push_back(std::move(path));
      continue;
    }
    // Only keys present in the table are read. A missing key is no error here and leaves the
    // builder's field at its initial value.
    if (Status s = key->read(entry.value, path); !s) return s;
  }
  return {};
}

// `unknown` is shared by all nesting levels, so one list gathers the paths of the whole
// configuration.
Status read_table(const Value& v, std::string_view path, std::vector<std::string>& unknown,
                  std::initializer_list<Key> keys) {
  if (v.kind() != Kind::Table) return invalid_type(path, v, "a table");
  return read_keys(v.as_table(), path, unknown, keys);
}

// Reads one of a fixed set of words.
Result<std::string> read_word(const Value& v, std::string_view path, std::initializer_list<std::string_view> words) {
  // Built before the checks because both errors below show the same list of words.
  std::string expected = "one of ";
  for (auto w = words.begin(); w != words.end(); ++w) {
    if (w != words.begin()) expected += ", ";
    expected += '"';
    expected += *w;
    expected += '"';
  }
  if (v.kind() != Kind::String) return invalid_type(path, v, expected);
  // The comparison is exact, so "Lite" doesn't match "lite".
  if (std::find(words.begin(), words.end(), v.as_string()) == words.end()) return invalid_value(path, v, expected);
  return v.as_string();
}

// The cast matters where char is signed: bytes from 0x80 up would be negative and count as control
// characters, and non-ASCII UTF-8 text would be refused. A tab counts as a control character here.
bool has_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

bool is_space(char c) { return c == ' ' || c == '\t'; }

bool has_space_or_control(std::string_view s) {
  return has_control(s) || std::any_of(s.begin(), s.end(), is_space);
}

// Compares ASCII ranges directly, so the result doesn't depend on the locale as std::isalnum
// would.
bool is_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Pluggable-transport names are C identifiers; a bridge line's first word that is one
// names a transport, anything else (1.2.3.4:443, [::1]:443) is an address.
bool is_transport_name(std::string_view s) {
  // The empty test also guards s[0].
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return is_alnum(c) || c == '_'; });
}

// Skips leading blanks and returns a view into `line`, which must outlive it. A line that is empty
// or all blanks gives an empty view.
std::string_view first_word(std::string_view line) {
  size_t b = 0;
  while (b < line.size() && is_space(line[b])) ++b;
  size_t e = b;
  while (e < line.size() && !is_space(line[e])) ++e;
  return line.substr(b, e - b);
}

// `max` is inclusive. A leading "-" or "_" passes here; the nickname check in
// ServiceConfigBuilder::build() rules those out separately, while client names may start with
// them.
bool is_name(std::string_view s, size_t max) {
  return !s.empty() && s.size() <= max && std::all_of(s.begin(), s.end(), [](char c) {
    return is_alnum(c) || c == '_' || c == '-';
  });
}

bool is_static_key(std::string_view s) {
  constexpr std::string_view kPrefix = "descriptor:x25519:";
  // substr() cuts the count to what is there, so a string shorter than the prefix compares unequal
  // instead of throwing.
  if (s.substr(0, kPrefix.size()) != kPrefix) return false;
  std::string_view key = s.substr(std::min(s.size(), kPrefix.size()));
  // Base32 carries 5 bits a character: 52 characters hold 260 bits, enough for the 256 of an
  // X25519 key. Lower case is refused, and so is "=" padding.
  return key.size() == 52 && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7');
  });
}

// `what` opens the message and names the directory to the user. Only the text is checked; the
// directory itself isn't looked up on disk.
Status check_dir(const std::string& dir, std::string_view what) {
  if (dir.empty()) return Error(std::string(what) + " must be set");
  if (dir[0] != '/') return Error(std::string(what) + " must be an absolute path");
  // Each option goes to the daemon as one line.
  if (has_control(dir)) return Error(std::string(what) + " can't contain control characters");
  return {};
}

// The daemon's options take booleans as 1 and 0.
const char* flag(bool on) { return on ? "1" : "0"; }

}  // namespace

// ---- client ----

Result<ClientConfigBuilder> ClientConfigBuilder::read(const toml::Table& table, std::vector<std::string>& unknown) {
  ClientConfigBuilder b;
  // The readers below write straight into the builder through references to `b` and `c`. They run
  // only inside the read_keys call at the end, while `b` is still alive, so none of them may be
  // kept after this function returns.
  auto& c = b.c_;

  auto read_transport = [&](const Value& v, const std::string& path) -> Status {
    // Collected in a local and appended only once the whole table has been read. Keys left out
    // stay empty, and build() reports a missing path or missing protocols.
    ClientConfig::Transport t;
    Status s = read_table(v, path, unknown, {
      {"arguments", [&](const Value& x, const std::string& p) -> Status {
         auto r = read_strings(x, p);
         if (!r) return r.error();
         t.arguments = std::move(*r);
         return {};
       }},
      {"path", [&](const Value& x, const std::string& p) -> Status {
         auto r = read_string(x, p);
         if (!r) return r.error();
         t.path = std::move(*r);
         return {};
       }},
      {"protocols", [&](const Value& x, const std::string& p) -> Status {
         auto r = read_strings(x, p);
         if (!r) return r.error();
         t.protocols = std::move(*r);
         return {};
       }},
    });
    if (!s) return s;
    c.transports_.push_back(std::move(t));
    return {};
  };

  auto read_bridges = [&](const Value& v, const std::string& path) -> Status {
    return read_table(v, path, unknown, {
      {"bridges", [&](const Value& x, const std::string& p) -> Status {
         return read_array(x, p, [&](const Value& line, const std::string& lp) -> Status {
           auto r = read_string(line, lp);
           if (!r) return r.error();
           // A line without a word has neither an address nor a transport. Control characters are
           // refused because the line becomes the value of one Bridge option, which a line break
           // would cut in two.
           if (first_word(*r).empty() || has_control(*r)) return invalid_value(lp, line, "a bridge line");
           c.bridges_.push_back(std::move(*r));
           return {};
         });
       }},
      {"enabled", [&](const Value& x, const std::string& p) -> Status {
         constexpr std::string_view kExpected = "true, false or \"auto\"";
         if (x.kind() == Kind::Boolean) {
           // Three states are kept as words, and no value at all is a fourth: build() treats it as
           // "auto".
           b.bridges_enabled_ = x.as_bool() ? "true" : "false";
         } else if (x.kind() == Kind::String) {
           if (x.as_string() != "auto") return invalid_value(p, x, kExpected);
           b.bridges_enabled_ = "auto";
         } else {
           return invalid_type(p, x, kExpected);
         }
         return {};
       }},
      {"transports", [&](const Value& x, const std::string& p) -> Status { return read_array(x, p, read_transport); }},
    });
  };

  auto read_channel = [&](const Value& v, const std::string& path) -> Status {
    return read_table(v, path, unknown, {
      {"padding", [&](const Value& x, const std::string& p) -> Status {
         auto r = read_word(x, p, {"normal", "reduced", "none"});
         if (!r) return r.error();
         c.padding_ = std::move(*r);
         return {};
       }},
    });
  };

  // The relay places the storage itself; these are read only so that their kinds are checked.
  auto read_storage = [&](const Value& v, const std::string& path) -> Status {
    auto string_only = [](const Value& x, const std::string& p) -> Status {
      auto r = read_string(x, p);
      if (!r) return r.error();
      return {};
    };
    return read_table(v, path, unknown, {
      {"cache_dir", string_only},
      {"keystore", [&](const Value& x, const std::string& p) -> Status {
         return read_table(x, p, unknown, {
           {"enabled", [](const Value& y, const std::string& q) -> Status {
              auto r = read_bool(y, q);
              if (!r) return r.error();
              return {};
            }},
         });
       }},
      {"state_dir", string_only},
    });
  };

  auto read_vanguards = [&](const Value& v, const std::string& path) -> Status {
    return read_table(v, path, unknown, {
      {"mode", [&](const Value& x, const std::string& p) -> Status {
         auto r = read_word(x, p, {"disabled", "lite"});
         if (!r) return r.error();
         // read_word has let only two words through, so anything but "lite" is "disabled".
         c.vanguards_lite_ = *r == "lite";
         return {};
       }},
    });
  };

  // The empty prefix makes these the top-level names. Errors surface in the order the table yields
  // its members, not in the order of this list.
  Status s = read_keys(table, "", unknown, {
    {"bridges", read_bridges},
    {"channel", read_channel},
    {"storage", read_storage},
    {"vanguards", read_vanguards},
  });
  if (!s) return s.error();
  return b;
}

// read() checks the directories in the `storage` table but doesn't store them, so the paths
// build() checks don't come from the file.
void ClientConfigBuilder::set_state_dir(std::string dir) { c_.state_dir_ = std::move(dir); }
void ClientConfigBuilder::set_cache_dir(std::string dir) { c_.cache_dir_ = std::move(dir); }
void ClientConfigBuilder::set_client_only(bool on) { c_.client_only_ = on; }

Result<ClientConfig> ClientConfigBuilder::build() const {
  // Works on a copy, so the builder stays unchanged and can be adjusted and built again.
  ClientConfig c = c_;
  if (Status s = check_dir(c.state_dir_, "the state directory"); !s) return s.error();
  if (Status s = check_dir(c.cache_dir_, "the cache directory"); !s) return s.error();

  std::string enabled = bridges_enabled_.value_or("auto");
  if (enabled == "true" && c.bridges_.empty()) return Error("bridges.enabled is true, but no bridges are listed");
  // "auto" follows the list: with two bridges it gives true, with none false. "false" turns
  // bridges off even when some are listed, though the checks below still apply to them and to the
  // transports.
  c.use_bridges_ = enabled == "true" || (enabled == "auto" && !c.bridges_.empty());

  for (size_t i = 0; i < c.transports_.size(); ++i) {
    const auto& t = c.transports_[i];
    // The index counts from 0, in the same form the paths have while reading, so both kinds of
    // message point at an entry alike.
    std::string path = "bridges.transports." + std::to_string(i);
    if (t.protocols.empty()) return Error(path + ".protocols must list at least one transport");
    for (const auto& p : t.protocols) {
      // This also keeps commas and spaces out of the names, which options() joins with commas into
      // one word.
      if (!is_transport_name(p)) return Error(path + ".protocols: \"" + p + "\" is not a transport name");
    }
    if (t.path.empty()) return Error(path + ".path must be set");
    // The daemon splits the plugin's command line at spaces and takes no quoting.
    if (has_space_or_control(t.path)) return Error(path + ".path can't contain spaces or control characters");
    for (const auto& a : t.arguments) {
      // An empty argument would vanish between two spaces of the command line, so it is refused
      // too.
      if (a.empty() || has_space_or_control(a))
        return Error(path + ".arguments can't be empty or contain spaces or control characters");
    }
  }

  for (size_t i = 0; i < c.bridges_.size(); ++i) {
    std::string_view word = first_word(c.bridges_[i]);
    // A bridge that starts with an address needs no plugin.
    if (!is_transport_name(word)) continue;
    // A listed bridge has to find its transport in the `protocols` of some entry; names are
    // compared exactly, including case.
    bool provided = std::any_of(c.transports_.begin(), c.transports_.end(), [&](const ClientConfig::Transport& t) {
      return std::find(t.protocols.begin(), t.protocols.end(), word) != t.protocols.end();
    });
    if (!provided) {
      return Error("bridges.bridges." + std::to_string(i) + ": no entry of bridges.transports provides the transport " +
                   std::string(word));
    }
  }
  return c;
}

// Relies on the checks in build() and does no quoting or escaping of its own. Bridge and
// ClientTransportPlugin can occur several times, so the result is a list and not a map.
std::vector<Option> ClientConfig::options() const {
  std::vector<Option> out;
  out.emplace_back("DataDirectory", state_dir_);
  out.emplace_back("CacheDirectory", cache_dir_);
  out.emplace_back("ClientOnly", flag(client_only_));
  // With bridges off, neither the bridge lines nor the plugins are passed on.
  if (use_bridges_) {
    out.emplace_back("UseBridges", "1");
    for (const auto& line : bridges_) out.emplace_back("Bridge", line);
    for (const auto& t : transports_) {
      std::string value;
      for (const auto& p : t.protocols) {
        // An empty `value` marks the first name, which works because build() refuses empty names.
        if (!value.empty()) value += ',';
        value += p;
      }
      // Protocols "a" and "b", path "/usr/bin/pt" and argument "-x" give "a,b exec /usr/bin/pt
      // -x".
      value += " exec " + t.path;
      for (const auto& a : t.arguments) value += " " + a;
      out.emplace_back("ClientTransportPlugin", std::move(value));
    }
  }
  // "normal" adds no line, which leaves the daemon's own default in force.
  if (padding_ == "none") out.emplace_back("ConnectionPadding", "0");
  if (padding_ == "reduced") out.emplace_back("ReducedConnectionPadding", "1");
  out.emplace_back("VanguardsLiteEnabled", flag(vanguards_lite_));
  return out;
}

// ---- onion service ----

Result<ServiceConfigBuilder> ServiceConfigBuilder::read(const toml::Table& table, std::vector<std::string>& unknown) {
  ServiceConfigBuilder b;
  auto& s = b.s_;

  // Makes a reader that stores into `out`. The returned function holds a reference, so the target
  // must outlive it; here the targets are fields of `b` or the local `enabled`.
  auto into_bool = [](bool& out) {
    return [&out](const Value& v, const std::string& p) -> Status {
      auto r = read_bool(v, p);
      if (!r) return r.error();
      out = *r;
      return {};
    };
  };
  // `out` is generic so that one helper serves plain fields and optional ones. For an optional,
  // the assignment also records that the key was given, which build() tests.
  auto into_u32 = [](auto& out, uint64_t lo, uint64_t hi) {
    return [&out, lo, hi](const Value& v, const std::string& p) -> Status {
      auto r = read_integer(v, p, lo, hi);
      if (!r) return r.error();
      out = static_cast<uint32_t>(*r);
      return {};
    };
  };

  auto read_rate_limit = [&](const Value& v, const std::string& path) -> Status {
    // Set as soon as the table appears, even an empty one, so that build() can tell a table
    // lacking `rate` or `burst` from no table at all.
    b.rate_limit_given_ = true;
    return read_table(v, path, unknown, {
      {"burst", into_u32(b.rate_limit_burst_, 1, kMaxI32)},
      {"rate", into_u32(b.rate_limit_rate_, 1, kMaxI32)},
    });
  };

  auto read_restricted = [&](const Value& v, const std::string& path) -> Status {
    return read_table(v, path, unknown, {
      {"enabled", into_bool(s.restricted_)},
      {"key_dirs", [&](const Value& x, const std::string& p) -> Status {
         auto r = read_strings(x, p);
         if (!r) return r.error();
         s.key_dirs_ = std::move(*r);
         return {};
       }},
      // Every key of this table is a client's name, so none of them is unknown.
      {"static_keys", [&](const Value& x, const std::string& p) -> Status {
         if (x.kind() != Kind::Table) return invalid_type(p, x, "a table");
         for (const auto& [name, entry] : x.as_table()) {
           // The client's name is kept as written; build() checks the name and the key. The name
           // also ends the path, so an error points at the one client.
           auto r = read_string(entry.value, join_path(p, name));
           if (!r) return r.error();
           s.static_keys_.emplace_back(name, std::move(*r));
         }
         return {};
       }},
    });
  };

  // `enabled` and `nickname` belong to the relay, which refuses them before this
  // reading; they are taken here so that they are not unknown.
  bool enabled = true;
  Status st = read_keys(table, "", unknown, {
    {"disable_pow_compilation", into_bool(s.disable_pow_compilation_)},
    {"enable_pow", into_bool(s.enable_pow_)},
    {"enabled", into_bool(enabled)},
    {"max_concurrent_streams_per_circuit", into_u32(s.max_streams_, 0, 65535)},
    {"nickname", [&](const Value& v, const std::string& p) -> Status {
       auto r = read_string(v, p);
       if (!r) return r.error();
       s.nickname_ = std::move(*r);
       return {};
     }},
    {"num_intro_points", into_u32(b.num_intro_points_raw_, 0, kMaxU32)},
    {"pow_rend_queue_depth", into_u32(s.pow_queue_depth_, 1, kMaxI32)},
    {"rate_limit_at_intro", read_rate_limit},
    {"restricted_discovery", read_restricted},
  });
  if (!st) return st.error();
  return b;
}

// Replaces whatever nickname read() stored when called after it.
void ServiceConfigBuilder::set_nickname(std::string nickname) { s_.nickname_ = std::move(nickname); }

Result<ServiceConfig> ServiceConfigBuilder::build() const {
  ServiceConfig s = s_;
  // Tested apart from the format check below so that a missing nickname gets a message of its own.
  if (s.nickname_.empty()) return Error("the service's nickname must be set");
  // Letters, digits, "_" and "-", starting with a letter or digit: safe as a file and directory name.
  if (!is_name(s.nickname_, 19) || !is_alnum(s.nickname_[0])) {
    return Error("invalid nickname \"" + s.nickname_ +
                 "\": it must be 1 to 19 letters, digits, \"_\" or \"-\", starting with a letter or digit");
  }

  // 3 applies only when the key was absent. An explicit 0 is kept and refused by the range check.
  s.num_intro_points_ = num_intro_points_raw_.value_or(3);
  if (s.num_intro_points_ < 1 || s.num_intro_points_ > 20)
    return Error("num_intro_points must be 1 to 20, not " + std::to_string(s.num_intro_points_));

  if (rate_limit_given_) {
    // Reading has already refused 0, so these tests can only mean that the key wasn't given.
    if (!rate_limit_rate_) return Error("rate_limit_at_intro.rate must be set");
    if (!rate_limit_burst_) return Error("rate_limit_at_intro.burst must be set");
    // The order is rate, then burst; options() depends on it when it takes `first` and `second`.
    s.rate_limit_ = std::pair{*rate_limit_rate_, *rate_limit_burst_};
  }

  // These entries are checked even when `restricted_` is off, so a bad key shows before the
  // feature is turned on.
  for (const auto& [name, key] : s.static_keys_) {
    if (!is_name(name, 32)) {
      return Error("restricted_discovery.static_keys: invalid client name \"" + name +
                   "\": it must be 1 to 32 letters, digits, \"_\" or \"-\"");
    }
    if (!is_static_key(key)) {
      return Error("restricted_discovery.static_keys." + name +
                   " must be \"descriptor:x25519:\" followed by 52 base32 characters (A-Z, 2-7)");
    }
  }
  // The paths must be absolute, but whether the directories exist or hold any client keys isn't
  // looked at. One listed directory is enough to satisfy the last check of this function.
  for (size_t i = 0; i < s.key_dirs_.size(); ++i) {
    const std::string& dir = s.key_dirs_[i];
    if (dir.empty() || dir[0] != '/')
      return Error("restricted_discovery.key_dirs." + std::to_string(i) + " must be an absolute path, not \"" + dir + "\"");
  }
  if (s.restricted_ && s.static_keys_.empty() && s.key_dirs_.empty())
    return Error("restricted_discovery is enabled, but no clients are listed");
  return s;
}

// Returns the lines in a fixed order. Values already passed build(), so they are only turned into
// text here.
std::vector<Option> ServiceConfig::options() const {
  std::vector<Option> out;
  out.emplace_back("HiddenServiceNumIntroductionPoints", std::to_string(num_intro_points_));
  out.emplace_back("HiddenServiceMaxStreams", std::to_string(max_streams_));
  // Without a rate limit none of the three lines is given, and the daemon's default applies.
  if (rate_limit_) {
    out.emplace_back("HiddenServiceEnableIntroDoSDefense", "1");
    out.emplace_back("HiddenServiceEnableIntroDoSRatePerSec", std::to_string(rate_limit_->first));
    out.emplace_back("HiddenServiceEnableIntroDoSBurstPerSec", std::to_string(rate_limit_->second));
  }
  out.emplace_back("HiddenServicePoWDefensesEnabled", flag(enable_pow_));
  // Passed on even when the defence is off, so the depth is in place whichever way the flag
  // stands.
  out.emplace_back("HiddenServicePoWQueueBurst", std::to_string(pow_queue_depth_));
  // The setting is phrased the other way round from the option: true becomes "0", and false adds
  // no line.
  if (disable_pow_compilation_) out.emplace_back("CompiledProofOfWorkHash", "0");
  return out;
}

}  // namespace kavro::tor
