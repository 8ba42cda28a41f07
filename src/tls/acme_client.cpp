// The ACME client: JWS requests signed with the account's P-256 key (ES256,
// the signature as r || s), nonces taken from every answer and renewed on
// badNonce, and the authority's objects read into plain values.
#include "tls/acme_client.h"

#include <cstring>
#include <ctime>
#include <set>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/digest.h"
#include "base/text.h"
#include "json/json.h"
#include "runtime/async.h"
#include "tls/openssl_error.h"

namespace kavro::tls::acme {

namespace {

// Both limits are 1 MiB and travel as a request's max_body: the first for the JSON objects, the
// second for the certificate download.
constexpr size_t kJsonLimit = size_t{1} << 20;
constexpr size_t kChainLimit = size_t{1} << 20;
// A refused nonce comes back with a fresh one, so a retry costs one round
// trip; 20 carry a request through an authority that refuses even half of
// its nonces (one in two million requests would still fail there).
constexpr int kBadNonceRetries = 20;
constexpr std::string_view kJose = "application/jose+json";

constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Base64url without padding, as JWS wants it. Three bytes make 24 bits and four characters; a last
// single byte makes two characters and a last pair three. The byte 0xFF becomes 0xFF0000, whose
// top two 6-bit groups are 63 and 48, so the text is "_w".
std::string b64url(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kB64Url[(v >> s) & 63]);
  }
  if (bytes.size() - i == 1) {
    const uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    out.push_back(kB64Url[(v >> 18) & 63]);
    out.push_back(kB64Url[(v >> 12) & 63]);
  } else if (bytes.size() - i == 2) {
    const uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8;
    out.push_back(kB64Url[(v >> 18) & 63]);
    out.push_back(kB64Url[(v >> 12) & 63]);
    out.push_back(kB64Url[(v >> 6) & 63]);
  }
  return out;
}

// Unpadded base64url; none for any other character or a length no encoding has.
std::optional<std::string> b64url_decode(std::string_view text) {
  // One character left over after the groups of four holds 6 bits, less than a byte, while two
  // carry one byte and three carry two.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    // strchr also finds the string's terminating NUL, so a NUL character would pass as index 64 if
    // it weren't ruled out first.
    const char* p = c == '\0' ? nullptr : std::strchr(kB64Url, c);
    if (p == nullptr) return std::nullopt;
    // Bits already written out stay in acc and fall off its top as it shifts. That is harmless: at
    // most 12 low bits are still needed at any step.
    acc = acc << 6 | static_cast<uint32_t>(p - kB64Url);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Two or four bits can remain here after a short last group; they are padding of the encoding
  // and are dropped.
  return out;
}

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

Result<KeyPtr> new_p256_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) return Error("couldn't make a P-256 key", Error(openssl_error()));
  return KeyPtr(key, &EVP_PKEY_free);
}

// The group name is asked only of EC keys. The three names accepted are aliases of one curve, so
// the answer doesn't depend on which of them the key was loaded under.
bool is_p256(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  char group[64] = {};
  size_t len = 0;
  if (EVP_PKEY_get_group_name(key, group, sizeof group, &len) != 1) return false;
  const std::string_view g(group, len);
  return g == "prime256v1" || g == "P-256" || g == "secp256r1";
}

// The key as PKCS#8: DER, or PEM text.
Result<std::string> pkcs8(EVP_PKEY* key, bool pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  // The null cipher and passphrase make both encoders write the key unencrypted. A BIO that
  // couldn't be made counts as 0 written and so ends in the same error.
  const int written = !bio ? 0
                      : pem ? PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)
                            : i2d_PKCS8PrivateKey_bio(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  if (written != 1) return Error("couldn't encode the key", Error(openssl_error()));
  char* data = nullptr;
  // data points into the BIO's own buffer, so the bytes are copied out before the BIO goes. The
  // buffer is then wiped, because freeing it alone could leave the private key in the heap; the
  // returned copy is the caller's to wipe.
  const long len = BIO_get_mem_data(bio.get(), &data);
  std::string out(data, static_cast<size_t>(len));
  OPENSSL_cleanse(data, static_cast<size_t>(len));
  return out;
}

// One affine coordinate as exactly 32 big-endian bytes. A number with leading zero bytes is padded
// on the left, because a JWK for P-256 needs the full width and a shorter text would also change
// the thumbprint.
Result<std::string> coordinate(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return Error("couldn't read the public key", Error(openssl_error()));
  std::string out(32, '\0');
  const int ok = BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), 32);
  // OpenSSL allocated bn because it was passed in as null, so it is freed here before the length
  // is judged.
  BN_free(bn);
  if (ok != 32) return Error("couldn't read the public key", Error("a coordinate is longer than 32 bytes"));
  return out;
}

// The public key as a JWK with its members in RFC 7638's order, compact.
Result<std::string> jwk_of(EVP_PKEY* key) {
  auto x = coordinate(key, OSSL_PKEY_PARAM_EC_PUB_X);
  if (!x) return std::move(x).error();
  auto y = coordinate(key, OSSL_PKEY_PARAM_EC_PUB_Y);
  if (!y) return std::move(y).error();
  // The doubled braces are fmt's escape for single ones. Account::Private::set_jwk hashes this
  // text as it stands, so an added space or a moved member would give a different thumbprint.
  return fmt::format(R"({{"crv":"P-256","kty":"EC","x":"{}","y":"{}"}})", b64url(*x), b64url(*y));
}

// The raw 32 digest bytes, not hex: the thumbprint is the base64url of the digest itself.
std::string sha256_bytes(std::string_view data) {
  unsigned char d[32];
  sha256(data, d);
  return std::string(reinterpret_cast<const char*>(d), 32);
}

// ES256: the DER signature's r and s, each as 32 big-endian bytes.
Result<std::string> es256(EVP_PKEY* key, std::string_view input) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  size_t len = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
    return Error("couldn't sign the request", Error(openssl_error()));
  // The first EVP_DigestSign call gave only an upper bound for the length. The second one signs
  // and sets len to the real size, which varies with r and s, so the parse below reads len bytes
  // and not der.size().
  std::string der(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
    return Error("couldn't sign the request", Error(openssl_error()));
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len));
  if (sig == nullptr) return Error("couldn't sign the request", Error(openssl_error()));
  // JWS takes r and s side by side at fixed width instead of DER, so each is padded on the left to
  // 32 bytes. The get0 calls lend pointers owned by sig, which therefore is freed only after both
  // are copied.
  std::string raw(64, '\0');
  const bool ok = BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(raw.data()), 32) == 32 &&
                  BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32) == 32;
  ECDSA_SIG_free(sig);
  if (!ok) return Error("couldn't sign the request", Error("the signature doesn't fit 64 bytes"));
  return raw;
}

std::string quoted(std::string_view s) {
  std::string out;
  json::append_string(out, s);
  return out;
}

// ---- reading the authority's objects ----

const json::Value* member(const json::Value& obj, std::string_view key) {
  // Any value may be passed: one that isn't an object simply has no members, which spares the
  // callers a type check. With duplicate keys the first one wins.
  if (obj.type() != json::Type::Object) return nullptr;
  for (const json::Member& m : obj.as_object())
    if (m.key == key) return &m.value;
  return nullptr;
}

Result<std::string> text_member(const json::Value& obj, std::string_view key, std::string_view what) {
  const json::Value* v = member(obj, key);
  if (v == nullptr || v->type() != json::Type::String)
    return Error(fmt::format("the {} has no \"{}\" text", what, key));
  return v->as_string();
}

// A member of another type counts as absent, so a JSON null reads the same as a missing member.
// For a required text, text_member turns both into an error.
std::optional<std::string> optional_text(const json::Value& obj, std::string_view key) {
  const json::Value* v = member(obj, key);
  if (v == nullptr || v->type() != json::Type::String) return std::nullopt;
  return v->as_string();
}

// Keeps the whole object as JSON beside its parts, so Problem::render still has something to show
// when there is no detail.
std::optional<Problem> problem_of(const json::Value& v) {
  if (v.type() != json::Type::Object) return std::nullopt;
  Problem p;
  p.type = optional_text(v, "type").value_or("");
  p.detail = optional_text(v, "detail");
  p.json = json::to_string(v);
  return p;
}

Result<json::Value> parse_json(const HttpResponse& r, std::string_view what) {
  auto v = json::parse(r.body);
  if (!v) return Error(fmt::format("the CA's {} isn't JSON", what), std::move(v).error());
  if (v->type() != json::Type::Object) return Error(fmt::format("the CA's {} isn't a JSON object", what));
  return std::move(*v);
}

}  // namespace

Result<DirectoryUrls> parse_directory(const HttpResponse& r) {
  auto v = parse_json(r, "directory");
  if (!v) return std::move(v).error();
  DirectoryUrls u;
  // These three URLs are required, and a directory without one of them is an error. The URLs read
  // after the loop may be missing. Each pair holds the key and the field its text goes to.
  for (auto [key, out] : {std::pair{"newNonce", &u.new_nonce}, std::pair{"newAccount", &u.new_account},
                          std::pair{"newOrder", &u.new_order}}) {
    auto t = text_member(*v, key, "directory");
    if (!t) return std::move(t).error();
    *out = std::move(*t);
  }
  u.new_authz = optional_text(*v, "newAuthz");
  u.revoke_cert = optional_text(*v, "revokeCert");
  u.key_change = optional_text(*v, "keyChange");
  u.renewal_info = optional_text(*v, "renewalInfo");
  if (const json::Value* meta = member(*v, "meta")) {
    // A profile whose description isn't text keeps its name with an empty description instead of
    // being dropped.
    if (const json::Value* profiles = member(*meta, "profiles"); profiles && profiles->type() == json::Type::Object)
      for (const json::Member& m : profiles->as_object())
        u.profiles.emplace_back(m.key, m.value.type() == json::Type::String ? m.value.as_string() : "");
  }
  return u;
}

Result<Order> parse_order(const HttpResponse& r, std::string url) {
  auto v = parse_json(r, "order");
  if (!v) return std::move(v).error();
  Order o;
  // The order's body doesn't carry its own URL, so the caller supplies it: from the Location
  // header for a new order, from the earlier order afterwards.
  o.url = std::move(url);
  auto status = text_member(*v, "status", "order");
  if (!status) return std::move(status).error();
  o.status = std::move(*status);
  auto finalize = text_member(*v, "finalize", "order");
  if (!finalize) return std::move(finalize).error();
  o.finalize = std::move(*finalize);
  if (const json::Value* a = member(*v, "authorizations"); a && a->type() == json::Type::Array)
    for (const json::Value& item : a->as_array())
      if (item.type() == json::Type::String) o.authorizations.push_back(item.as_string());
  // The DNS names collected here are what finalize puts in the CSR. Identifiers of another type,
  // and entries that aren't objects, are skipped.
  if (const json::Value* ids = member(*v, "identifiers"); ids && ids->type() == json::Type::Array)
    for (const json::Value& id : ids->as_array())
      if (optional_text(id, "type") == "dns")
        if (auto value = optional_text(id, "value")) o.dns_names.push_back(std::move(*value));
  o.certificate = optional_text(*v, "certificate");
  if (const json::Value* e = member(*v, "error")) o.error = problem_of(*e);
  return o;
}

Result<Authorization> parse_authorization(const HttpResponse& r) {
  auto v = parse_json(r, "authorization");
  if (!v) return std::move(v).error();
  Authorization a;
  auto status = text_member(*v, "status", "authorization");
  if (!status) return std::move(status).error();
  a.status = std::move(*status);
  if (const json::Value* cs = member(*v, "challenges"); cs && cs->type() == json::Type::Array) {
    for (const json::Value& c : cs->as_array()) {
      // A challenge with missing members is kept with empty texts, so whoever picks one can't
      // assume that its URL or token is there.
      Challenge ch;
      ch.type = optional_text(c, "type").value_or("");
      ch.url = optional_text(c, "url").value_or("");
      ch.token = optional_text(c, "token").value_or("");
      ch.status = optional_text(c, "status").value_or("");
      if (const json::Value* e = member(c, "error")) ch.error = problem_of(*e);
      a.challenges.push_back(std::move(ch));
    }
  }
  return a;
}

// A problem the authority answered with, or its bare status.
Error refused(const HttpResponse& r, std::string_view what) {
  // Only a problem object with a type is rendered. Another body, such as an HTML error page from a
  // proxy, falls through to the message with the bare status.
  if (auto v = json::parse(r.body); v)
    if (auto p = problem_of(*v); p && !p->type.empty())
      return Error(fmt::format("the CA refused {} ({})", what, r.status), Error(p->render()));
  return Error(fmt::format("the CA refused {} with status {}", what, r.status));
}

bool is_bad_nonce(const HttpResponse& r) {
  // The status is tested first, so the body is parsed only for a 400, the status ACME gives this
  // error.
  if (r.status != 400) return false;
  auto v = json::parse(r.body);
  return v && optional_text(*v, "type") == "urn:ietf:params:acme:error:badNonce";
}

// Reads both forms of Retry-After, a number of seconds and an HTTP date, and gives none for
// anything else, which leaves the poll on its own schedule.
std::optional<std::chrono::milliseconds> parse_retry_after(std::string_view value, int64_t now) {
  if (value.empty()) return std::nullopt;
  if (value.find_first_not_of("0123456789") == std::string_view::npos) {
    // Beyond any poll's limit; kept from overflowing.
    if (value.size() > 9) return std::chrono::hours(24 * 365);
    // At most nine digits reach this line, so neither stoll nor the conversion to milliseconds can
    // overflow: 999999999 s is about 10^12 ms.
    return std::chrono::seconds(std::stoll(std::string(value)));
  }
  std::tm tm{};
  const std::string text(value);
  // strptime stops after the format is matched, so text left behind it has to be refused
  // separately.
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC, where mktime would apply the local zone. The wait is the
  // distance from now, and a date already past means no wait: with now at 1000, 1030 gives 30 s
  // and 990 gives 0.
  const int64_t at = static_cast<int64_t>(timegm(&tm));
  return std::chrono::seconds(at > now ? at - now : 0);
}

std::optional<std::chrono::milliseconds> PollSchedule::next(std::chrono::steady_clock::time_point now,
                                                            std::optional<std::chrono::milliseconds> retry_after) {
  const std::chrono::milliseconds wait = retry_after.value_or(wait_);
  // Refuses a wait that would end after the limit, before it is slept. With a limit of 60 s and 50
  // s gone, a wait of 10 s still passes and 11 s gives none. The authority's own wait is held to
  // the same limit.
  if (now + wait - began_ > policy_.limit) return std::nullopt;
  // The policy's own series goes on doubling whatever stood in its place.
  wait_ *= 2;
  return wait;
}

// wire_name gives the text the authority uses as a challenge's type; type_name is the spelling of
// the enumerator.
std::string_view type_name(ChallengeType t) { return t == ChallengeType::Http01 ? "Http01" : "TlsAlpn01"; }
std::string_view wire_name(ChallengeType t) { return t == ChallengeType::Http01 ? "http-01" : "tls-alpn-01"; }

std::string Problem::render() const {
  // Without a detail the whole problem is shown as JSON, which still contains the type if there
  // was one.
  if (detail) return type.empty() ? *detail : fmt::format("{}: {}", type, *detail);
  return json;
}

// Takes ownership of key, which the destructor frees. The JWK, thumbprint and account URL aren't
// set here: make_account fills the first two, and restore or create the last.
Account::Account(std::shared_ptr<Https> https, std::shared_ptr<Clock> clock, EVP_PKEY* key, DirectoryUrls urls)
    : https_(std::move(https)), clock_(std::move(clock)), key_(key), urls_(std::move(urls)) {}

Account::~Account() { EVP_PKEY_free(key_); }

// The text that proves control of the account key: an http-01 answer serves it as it is, a
// tls-alpn-01 certificate carries its SHA-256.
std::string Account::key_authorization(std::string_view token) const { return fmt::format("{}.{}", token, thumbprint_); }

// Being nested in Account, this struct reaches its private fields, which lets the free function
// make_account fill them in.
struct Account::Private {
  static void set_jwk(Account& a, std::string jwk) {
    // Hashed before the text is moved away on the next line. Both fields are set together, so the
    // thumbprint belongs to the JWK the requests send.
    a.thumbprint_ = b64url(sha256_bytes(jwk));
    a.jwk_ = std::move(jwk);
  }
  static void set_url(Account& a, std::string url) { a.url_ = std::move(url); }
};

namespace {

// The one request here that needs neither an account nor a nonce. https is only borrowed across
// the await, so restore and create move their pointer into the account after this has returned.
Awaitable<Result<DirectoryUrls>> fetch_directory(Https& https, std::string url) {
  Https::Request rq;
  rq.url = std::move(url);
  rq.max_body = kJsonLimit;
  auto r = co_await https.send(std::move(rq));
  if (!r) co_return std::move(r).error();
  if (r->status != 200) co_return refused(*r, "the directory request");
  co_return parse_directory(*r);
}

// The account around `key` (owned from here on), its JWK and thumbprint made.
Result<std::shared_ptr<Account>> make_account(std::shared_ptr<Https> https, std::shared_ptr<Clock> clock, KeyPtr key,
                                              DirectoryUrls urls) {
  // Done before key.release(), so that on failure the KeyPtr still frees the key.
  auto jwk = jwk_of(key.get());
  if (!jwk) return std::move(jwk).error();
  auto account = std::make_shared<Account>(std::move(https), std::move(clock), key.release(), std::move(urls));
  Account::Private::set_jwk(*account, std::move(*jwk));
  return account;
}

}  // namespace

Awaitable<Result<std::shared_ptr<Account>>> Account::restore(StoredAccount stored, std::shared_ptr<Https> https,
                                                             std::shared_ptr<Clock> clock) {
  // Rebuilds the account from its stored key and URL. The authority is asked for its directory at
  // most, never about the account, so an account it no longer accepts shows up at the first signed
  // request.
  auto der = b64url_decode(stored.key_pkcs8);
  if (!der) co_return Error("the account key isn't base64url");
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der->size()));
  // Wiped as soon as it is parsed and before the result is checked, so the decoded key is cleared
  // on the failing path too.
  OPENSSL_cleanse(der->data(), der->size());
  if (info == nullptr) co_return Error("the account key isn't PKCS#8", Error(openssl_error()));
  KeyPtr key(EVP_PKCS82PKEY(info), &EVP_PKEY_free);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (!key) co_return Error("the account key can't be read", Error(openssl_error()));
  if (!is_p256(key.get())) co_return Error("the account key isn't an ECDSA P-256 key");
  DirectoryUrls urls;
  // A stored directory URL is preferred and fetched anew, so endpoints the authority has moved are
  // picked up. The stored endpoint URLs serve only accounts saved without a directory, and need no
  // request.
  if (stored.directory) {
    auto fetched = co_await fetch_directory(*https, *stored.directory);
    if (!fetched) co_return std::move(fetched).error();
    urls = std::move(*fetched);
  } else if (stored.urls) {
    urls = *stored.urls;
  } else {
    co_return Error("no server URLs found");
  }
  auto account = make_account(std::move(https), std::move(clock), std::move(key), std::move(urls));
  if (!account) co_return std::move(account).error();
  // The stored id is the account's URL, which post sends as "kid".
  Private::set_url(**account, stored.id);
  co_return std::move(*account);
}

Awaitable<Result<std::pair<std::shared_ptr<Account>, StoredAccount>>> Account::create(
    std::string directory_url, std::vector<std::string> contact, std::shared_ptr<Https> https,
    std::shared_ptr<Clock> clock) {
  // The key is made and encoded before any request, so a local failure leaves nothing registered.
  // The account object is then built without a URL, because its own post has to sign the
  // registration that yields one.
  auto key = new_p256_key();
  if (!key) co_return std::move(key).error();
  auto der = pkcs8(key->get(), false);
  if (!der) co_return std::move(der).error();
  StoredAccount stored;
  stored.key_pkcs8 = b64url(*der);
  OPENSSL_cleanse(der->data(), der->size());
  stored.directory = directory_url;
  auto urls = co_await fetch_directory(*https, directory_url);
  if (!urls) co_return std::move(urls).error();
  // Copied out because the next line moves the URLs into the account.
  const std::string new_account_url = urls->new_account;
  auto made = make_account(std::move(https), std::move(clock), std::move(*key), std::move(*urls));
  if (!made) co_return std::move(made).error();
  std::shared_ptr<Account> account = std::move(*made);
  std::string payload = "{\"contact\":[";
  // An empty contact list leaves an empty array, which registers an account without contacts.
  for (size_t i = 0; i < contact.size(); ++i) payload += (i ? "," : "") + quoted(contact[i]);
  payload += "],\"termsOfServiceAgreed\":true,\"onlyReturnExisting\":false}";
  // Signed with the full JWK: the authority doesn't know the key yet and there is no account URL
  // to name it by.
  auto r = co_await account->post(new_account_url, std::move(payload), true, kJsonLimit);
  if (!r) co_return std::move(r).error();
  // 201 is a newly made account, 200 one that the authority already had for this key.
  if (r->status != 200 && r->status != 201) co_return refused(*r, "the new account");
  if (!r->location || r->location->empty()) co_return Error("the CA named no URL for the new account");
  // The URL goes both into the live account, for the "kid" of later requests, and into the stored
  // form that restore reads.
  Private::set_url(*account, *r->location);
  stored.id = *r->location;
  co_return std::pair{std::move(account), std::move(stored)};
}

Awaitable<Result<std::string>> Account::nonce() {
  // A nonce is good for one request, so it is taken out as it is used. Moving from the string
  // leaves the optional filled, and reset() is what makes the next call ask for a new one.
  if (nonce_) {
    std::string n = std::move(*nonce_);
    nonce_.reset();
    co_return n;
  }
  Https::Request rq;
  rq.method = Https::Method::Head;
  rq.url = urls_.new_nonce;
  auto r = co_await https_->send(std::move(rq));
  if (!r) co_return std::move(r).error();
  // The status isn't judged, only reported: what matters is whether the header came.
  if (!r->replay_nonce || r->replay_nonce->empty())
    co_return Error(fmt::format("the CA gave no nonce at {} (status {})", urls_.new_nonce, r->status));
  co_return std::move(*r->replay_nonce);
}

Awaitable<Result<HttpResponse>> Account::post(std::string url, std::string payload, bool use_jwk, size_t max_body) {
  // Holds the account across every suspension, even if the caller drops its last reference
  // meanwhile. The other request methods do the same; it requires that a shared_ptr owns the
  // account.
  auto self = shared_from_this();
  // The nonce is part of the signed header, so each attempt builds and signs the request again.
  // Attempts run from 0 to 20, at most 21 requests.
  for (int attempt = 0;; ++attempt) {
    auto n = co_await nonce();
    if (!n) co_return std::move(n).error();
    std::string header = "{\"alg\":\"ES256\",";
    // jwk_ is already JSON and goes in as it is, while the account URL is text and has to be
    // quoted. ACME takes exactly one of the two.
    header += use_jwk ? "\"jwk\":" + jwk_ : "\"kid\":" + quoted(url_);
    header += ",\"nonce\":" + quoted(*n) + ",\"url\":" + quoted(url) + "}";
    const std::string protected64 = b64url(header);
    const std::string payload64 = b64url(payload);
    // The signature covers the two base64url texts joined by a dot, so the body below must send
    // these same strings and not encode them anew.
    auto sig = es256(key_, protected64 + "." + payload64);
    if (!sig) co_return std::move(sig).error();
    Https::Request rq;
    rq.method = Https::Method::Post;
    rq.url = url;
    rq.content_type = std::string(kJose);
    rq.max_body = max_body;
    rq.body = fmt::format(R"({{"protected":"{}","payload":"{}","signature":"{}"}})", protected64, payload64,
                          b64url(*sig));
    auto r = co_await https_->send(std::move(rq));
    if (!r) co_return std::move(r).error();
    // Taken from refusals as well as successes, which saves the HEAD request before the next post
    // or the retry.
    if (r->replay_nonce && !r->replay_nonce->empty()) nonce_ = *r->replay_nonce;
    // A refused nonce is the authority's way to hand out a fresh one.
    if (is_bad_nonce(*r) && attempt < kBadNonceRetries) continue;
    // Answers of any status are returned, including a badNonce after the last retry, so each
    // caller checks the status itself.
    co_return std::move(*r);
  }
}

Awaitable<Result<Order>> Account::new_order(std::string domain) {
  auto self = shared_from_this();
  std::string payload = "{\"identifiers\":[{\"type\":\"dns\",\"value\":" + quoted(domain) + "}]}";
  auto r = co_await post(urls_.new_order, std::move(payload), false, kJsonLimit);
  if (!r) co_return std::move(r).error();
  if (r->status != 201 && r->status != 200) co_return refused(*r, "the new order");
  // The Location header is the only place the new order's URL is given; without it the order
  // couldn't be polled later.
  if (!r->location || r->location->empty()) co_return Error("the CA named no URL for the new order");
  co_return parse_order(*r, *r->location);
}

Awaitable<Result<Authorization>> Account::authorization(std::string url) {
  auto self = shared_from_this();
  // An empty payload is ACME's signed read, used where plain HTTP would have a GET.
  auto r = co_await post(url, "", false, kJsonLimit);
  if (!r) co_return std::move(r).error();
  if (r->status != 200) co_return refused(*r, fmt::format("the authorization {}", url));
  co_return parse_authorization(*r);
}

Awaitable<Status> Account::challenge_ready(std::string url) {
  auto self = shared_from_this();
  // The empty object, unlike the empty payload of a read, tells the authority to start validating,
  // so the answer must already be in place. Success means only that the request was accepted; the
  // outcome shows in the authorization.
  auto r = co_await post(url, "{}", false, kJsonLimit);
  if (!r) co_return std::move(r).error();
  if (r->status != 200) co_return refused(*r, fmt::format("the challenge {}", url));
  co_return Status();
}

// Reads the order until its status is one of `until`. The order is asked for at once and the waits
// come between requests, so one that is already finished costs no sleep.
Awaitable<Result<Order>> Account::poll(Order order, std::vector<std::string> until, PollPolicy policy) {
  auto self = shared_from_this();
  const auto began = clock_->steady_now();
  PollSchedule schedule(policy, began);
  for (;;) {
    auto r = co_await post(order.url, "", false, kJsonLimit);
    if (!r) co_return std::move(r).error();
    if (r->status != 200) co_return refused(*r, fmt::format("the order {}", order.url));
    auto fetched = parse_order(*r, order.url);
    if (!fetched) co_return std::move(fetched).error();
    // Checked before the status, so an order that carries a problem is reported with the
    // authority's reason even when its status is one of those awaited.
    if (fetched->error) co_return Error(fmt::format("the order {} failed", order.url), Error(fetched->error->render()));
    for (const std::string& s : until)
      if (fetched->status == s) co_return std::move(*fetched);
    std::optional<std::chrono::milliseconds> asked;
    // A Retry-After date is compared with the wall clock, while the limit runs on the steady clock
    // and so isn't moved by clock changes.
    if (r->retry_after) asked = parse_retry_after(*r->retry_after, clock_->now_seconds());
    const auto now = clock_->steady_now();
    const std::optional<std::chrono::milliseconds> wait = schedule.next(now, asked);
    // None means that the next wait would pass the limit, so the poll gives up now instead of
    // sleeping out the rest.
    if (!wait)
      co_return Error(fmt::format("timed out: the order {} is still {} after {} s", order.url, fetched->status,
                                  std::chrono::duration_cast<std::chrono::seconds>(now - began).count()));
    const bool slept = co_await clock_->sleep(*wait, https_->cancel_token());
    if (!slept) co_return Error("cancelled");
    // parse_order was given the same URL, so the next round asks for the same order.
    order = std::move(*fetched);
  }
}

namespace {

// A CSR for `names` (subject alternative names, empty subject), as DER.
Result<std::string> make_csr(EVP_PKEY* key, const std::vector<std::string>& names) {
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(X509_REQ_new(), &X509_REQ_free);
  // Version 0 is how a version 1 request is encoded.
  if (!req || X509_REQ_set_version(req.get(), 0) != 1 || X509_REQ_set_pubkey(req.get(), key) != 1)
    return Error("couldn't make the CSR", Error(openssl_error()));
  std::string san;
  // Builds OpenSSL's configuration syntax: the names a.example and b.example become
  // "DNS:a.example,DNS:b.example".
  for (const std::string& n : names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
  if (san.empty()) return Error("couldn't make the CSR", Error("the order names no domain"));
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
  if (ext == nullptr) return Error("couldn't make the CSR", Error(openssl_error()));
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  // The stack owns ext from here on. X509_REQ_add_extensions stores an encoded copy, so stack and
  // extension are freed together before its result is looked at.
  sk_X509_EXTENSION_push(exts, ext);
  const int added = X509_REQ_add_extensions(req.get(), exts);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  // Signing comes last because the signature covers the names and the public key. X509_REQ_sign
  // returns the signature's size, so success is any positive number, not 1.
  if (added != 1 || X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0)
    return Error("couldn't make the CSR", Error(openssl_error()));
  // Starting from null makes OpenSSL allocate the buffer, which is freed once copied.
  unsigned char* der = nullptr;
  const int len = i2d_X509_REQ(req.get(), &der);
  if (len <= 0) return Error("couldn't make the CSR", Error(openssl_error()));
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

}  // namespace

Awaitable<Result<std::pair<std::string, Order>>> Account::finalize(Order order) {
  auto self = shared_from_this();
  // Every certificate gets a new key, separate from the account's. It is handed back as PEM with
  // the order and stored nowhere here, so a caller that loses it can't use the certificate.
  auto key = new_p256_key();
  if (!key) co_return std::move(key).error();
  // The names come from the order as the authority returned it, so the CSR asks for what was
  // ordered.
  auto csr = make_csr(key->get(), order.dns_names);
  if (!csr) co_return std::move(csr).error();
  // Encoded before the request is sent, so a failure here can't leave an issued certificate
  // without its key.
  auto pem = pkcs8(key->get(), true);
  if (!pem) co_return std::move(pem).error();
  std::string payload = "{\"csr\":\"" + b64url(*csr) + "\"}";
  auto r = co_await post(order.finalize, std::move(payload), false, kJsonLimit);
  if (!r) co_return std::move(r).error();
  if (r->status != 200) co_return refused(*r, "the finalization");
  auto answered = parse_order(*r, order.url);
  if (!answered) co_return std::move(answered).error();
  co_return std::pair{std::move(*pem), std::move(*answered)};
}

Awaitable<Result<std::string>> Account::certificate_chain(Order order, PollPolicy policy) {
  auto self = shared_from_this();
  // "invalid" is awaited as well, so that a failed order without a problem ends the poll at once
  // instead of running to the limit.
  std::vector<std::string> until{"valid", "invalid"};
  auto polled = co_await poll(std::move(order), std::move(until), policy);
  if (!polled) co_return std::move(polled).error();
  if (polled->status != "valid") co_return Error(fmt::format("the order became {}", polled->status));
  // The certificate URL is optional when an order is parsed, since an unfinished order has none,
  // so it is checked here.
  if (!polled->certificate) co_return Error("the valid order names no certificate");
  auto r = co_await post(*polled->certificate, "", false, kChainLimit);
  if (!r) co_return std::move(r).error();
  if (r->status != 200) co_return refused(*r, "the certificate download");
  // A 200 alone isn't enough: the body is handed on as PEM text, so an empty or non-text one is
  // refused here. Whether it parses as certificates isn't checked.
  if (r->body.empty()) co_return Error("the CA sent no certificate");
  if (!is_valid_utf8(r->body)) co_return Error("the certificate chain isn't UTF-8 text");
  co_return std::move(r->body);
}

}  // namespace kavro::tls::acme
