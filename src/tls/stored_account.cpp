// account.json: read strictly (every key once, the right types, nothing after
// the object), written pretty. The text holds the account's private key, so
// no error here quotes any of it: they name keys and positions.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "json/json.h"
#include "json/pretty.h"
#include "tls/acme_client.h"

namespace kavro::tls::acme {

namespace {

using json::Reader;
using json::Type;

std::string position(std::string_view text, size_t at) {
  at = std::min(at, text.size());
  size_t line = 1, column = 1;
  for (size_t k = 0; k < at; ++k) {
    if (text[k] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return fmt::format("line {} column {}", line, column);
}

std::string_view type_word(Type t) {
  switch (t) {
    case Type::Null: return "null";
    case Type::Bool: return "a boolean";
    case Type::Number: return "a number";
    case Type::String: return "a string";
    case Type::Array: return "an array";
    case Type::Object: return "an object";
  }
  return "a value";
}

// Wraps the JSON reader with type checks that name the key and place. It keeps the whole text
// beside the reader because position() needs it to turn an offset into a line and column.
class AccountReader {
 public:
  explicit AccountReader(std::string_view text) : text_(text), r_(text) {}

  // The next value's type, which must be `want` (or null when `nullable`).
  Result<Type> expect(std::string_view key, Type want, bool nullable) {
    // Only peeks: the value stays unread, so the caller must still read or skip it.
    auto t = r_.peek();
    if (!t) return std::move(t).error();
    if (*t == want || (nullable && *t == Type::Null)) return *t;
    return Error(fmt::format("\"{}\" at {} is {}, expected {}{}", key, position(text_, r_.offset()), type_word(*t),
                             type_word(want), nullable ? " or null" : ""));
  }

  Result<std::string> string(std::string_view key) {
    auto t = expect(key, Type::String, false);
    if (!t) return std::move(t).error();
    std::string scratch;
    auto s = r_.read_string(scratch);
    if (!s) return std::move(s).error();
    // The copy keeps the result independent of `scratch`, which dies on return.
    return std::string(*s);
  }

  Result<std::optional<std::string>> nullable_string(std::string_view key) {
    auto t = expect(key, Type::String, true);
    if (!t) return std::move(t).error();
    // A null must be consumed here, or the reader would still stand before it when object() asks
    // for the next key.
    if (*t == Type::Null) {
      if (auto st = r_.read_null(); !st) return std::move(st).error();
      return std::optional<std::string>();
    }
    auto s = string(key);
    if (!s) return std::move(s).error();
    return std::optional<std::string>(std::move(*s));
  }

  // Walks an object's members, refusing a key given twice; `member` reads
  // the value of a key it knows and returns false for one to skip.
  template <typename F>
  Status object(std::string_view name, F&& member) {
    auto t = expect(name, Type::Object, false);
    if (!t) return std::move(t).error();
    if (auto st = r_.begin_object(); !st) return st;
    // One set per call, so a name may recur in different nested objects but not twice in the same
    // one.
    std::set<std::string> seen;
    for (;;) {
      // Taken before next_key moves on, since the offset afterwards lies past the key and would
      // make a poor place for the duplicate error.
      const size_t key_at = r_.offset();
      std::string_view key;
      std::string scratch;
      auto more = r_.next_key(key, scratch);
      if (!more) return std::move(more).error();
      if (!*more) return {};
      std::string k(key);
      if (!seen.insert(k).second) {
        size_t at = key_at;  // past the comma and white space before the key
        while (at < text_.size() && (text_[at] == ',' || text_[at] == ' ' || text_[at] == '\t' ||
                                     text_[at] == '\n' || text_[at] == '\r'))
          ++at;
        return Error(fmt::format("duplicate field `{}` at {}", k, position(text_, at)));
      }
      auto known = member(k);
      if (!known) return std::move(known).error();
      // An unknown key is tolerated, but its value has to be stepped over. A `member` that returns
      // false must therefore leave the value unread, and one that returns true must have read it
      // whole.
      if (!*known)
        if (auto st = r_.skip_value(); !st) return st;
    }
  }

  Status finish() { return r_.finish(); }
  std::string here() const { return position(text_, r_.offset()); }

 private:
  std::string_view text_;
  Reader r_;
};

// Moves a read value into its field and reports the key as known. On an error `into` is left alone
// and the error goes back through object(), which stops the walk.
template <typename T>
Result<bool> store(Result<T> r, T& into) {
  if (!r) return std::move(r).error();
  into = std::move(*r);
  return true;
}

// Absent required URLs are flagged through `missing_required` instead of failing here, so the
// caller can finish the whole text first and report syntax errors or a missing id ahead of them.
// The flag is written only on success.
Result<DirectoryUrls> read_urls(AccountReader& in, bool& missing_required) {
  DirectoryUrls u;
  bool nonce = false, account = false, order = false;
  auto st = in.object("urls", [&](const std::string& k) -> Result<bool> {
    // The comma expression sets the flag and then returns what store gives. The flag is set even
    // if the read fails, which does no harm because that error ends the parse.
    if (k == "newNonce") return nonce = true, store(in.string(k), u.new_nonce);
    if (k == "newAccount") return account = true, store(in.string(k), u.new_account);
    if (k == "newOrder") return order = true, store(in.string(k), u.new_order);
    if (k == "newAuthz") return store(in.nullable_string(k), u.new_authz);
    if (k == "revokeCert") return store(in.nullable_string(k), u.revoke_cert);
    if (k == "keyChange") return store(in.nullable_string(k), u.key_change);
    if (k == "renewalInfo") return store(in.nullable_string(k), u.renewal_info);
    if (k == "meta") {
      auto meta = in.object("meta", [&](const std::string& mk) -> Result<bool> {
        // Other members of meta are skipped. Inside profiles every key is a profile name, kept in
        // file order, and each value must be a string; null is refused there.
        if (mk != "profiles") return false;
        auto profiles = in.object("profiles", [&](const std::string& name) -> Result<bool> {
          auto d = in.string(name);
          if (!d) return std::move(d).error();
          u.profiles.emplace_back(name, std::move(*d));
          return true;
        });
        if (!profiles) return std::move(profiles).error();
        return true;
      });
      if (!meta) return std::move(meta).error();
      return true;
    }
    return false;
  });
  if (!st) return std::move(st).error();
  missing_required = !(nonce && account && order);
  return u;
}

json::Value nullable(const std::optional<std::string>& s) { return s ? json::Value::string(*s) : json::Value(); }

}  // namespace

Result<StoredAccount> parse_stored_account(std::string_view text) {
  AccountReader in(text);
  StoredAccount a;
  bool id = false, key = false;
  std::optional<std::string> urls_missing;
  auto st = in.object("account", [&](const std::string& k) -> Result<bool> {
    if (k == "id") return id = true, store(in.string(k), a.id);
    if (k == "key_pkcs8") return key = true, store(in.string(k), a.key_pkcs8);
    if (k == "directory") return store(in.nullable_string(k), a.directory);
    if (k == "urls") {
      // A null urls counts as absent: returning false lets object() skip the null, and a.urls
      // stays unset.
      auto t = in.expect(k, Type::Object, true);
      if (!t) return std::move(t).error();
      if (*t == Type::Null) return false;
      // Saved before read_urls advances the reader, so a later complaint points at the start of
      // the value and not past its end.
      const std::string at = in.here();
      bool missing = false;
      auto u = read_urls(in, missing);
      if (!u) return std::move(u).error();
      if (missing) urls_missing = at;
      a.urls = std::move(*u);
      return true;
    }
    return false;
  });
  if (!st) return std::move(st).error();
  // The checks run from the outside in: the object, then the end of the text, then the required
  // fields, and last the contents of urls and the key. A file with several problems reports the
  // first in that order.
  if (auto fin = in.finish(); !fin) return std::move(fin).error();
  if (!id) return Error("missing field `id`");
  if (!key) return Error("missing field `key_pkcs8`");
  if (urls_missing) return Error(fmt::format("\"urls\" at {} lacks newNonce, newAccount or newOrder", *urls_missing));
  // Looks for the sign anywhere in the key, not just at its end.
  if (a.key_pkcs8.find('=') != std::string::npos) return Error("\"key_pkcs8\" is padded with \"=\"");
  return a;
}

// Writes the same keys that parse_stored_account reads. Absent optional strings become null, which
// nullable_string reads back as absent, while an absent urls is left out altogether. When urls is
// present, meta and profiles are written even if there are no profiles.
std::string stored_account_json(const StoredAccount& a) {
  std::vector<json::Member> top;
  top.push_back({"id", json::Value::string(a.id)});
  top.push_back({"key_pkcs8", json::Value::string(a.key_pkcs8)});
  top.push_back({"directory", nullable(a.directory)});
  if (a.urls) {
    const DirectoryUrls& u = *a.urls;
    std::vector<json::Member> profiles;
    for (const auto& [name, description] : u.profiles) profiles.push_back({name, json::Value::string(description)});
    std::vector<json::Member> meta;
    meta.push_back({"profiles", json::Value::object(std::move(profiles))});
    std::vector<json::Member> urls;
    urls.push_back({"newNonce", json::Value::string(u.new_nonce)});
    urls.push_back({"newAccount", json::Value::string(u.new_account)});
    urls.push_back({"newOrder", json::Value::string(u.new_order)});
    urls.push_back({"newAuthz", nullable(u.new_authz)});
    urls.push_back({"revokeCert", nullable(u.revoke_cert)});
    urls.push_back({"keyChange", nullable(u.key_change)});
    urls.push_back({"renewalInfo", nullable(u.renewal_info)});
    urls.push_back({"meta", json::Value::object(std::move(meta))});
    top.push_back({"urls", json::Value::object(std::move(urls))});
  }
  return json::to_pretty_string(json::Value::object(std::move(top)));
}

}  // namespace kavro::tls::acme
