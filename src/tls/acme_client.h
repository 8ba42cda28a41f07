// A small ACME (RFC 8555) client: the account's signed requests (ES256 JWS,
// nonces renewed on badNonce, POST-as-GET), orders, authorizations,
// challenges, finalization and the certificate download, over an HTTPS
// client on libcurl whose transfers run on the blocking pool.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "runtime/clock.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace kavro {
class Runtime;
}

namespace kavro::tls::acme {

enum class ChallengeType { Http01, TlsAlpn01 };
std::string_view type_name(ChallengeType);  // "Http01", "TlsAlpn01" (log texts)
std::string_view wire_name(ChallengeType);  // "http-01", "tls-alpn-01"

// A problem document (RFC 7807) as the authority sent it.
struct Problem {
  std::string type;
  std::optional<std::string> detail;
  std::string json;  // the whole document, compact
  // "type: detail", or the whole document when it has no detail.
  std::string render() const;
};

struct Challenge {
  std::string type;
  std::string url;
  std::string token;
  std::string status;
  std::optional<Problem> error;
};

struct Authorization {
  std::string status;  // as sent: "pending", "valid", ...
  std::vector<Challenge> challenges;
};

struct Order {
  std::string url;
  std::string status;
  std::vector<std::string> authorizations;
  std::string finalize;
  std::optional<std::string> certificate;
  std::optional<Problem> error;
  std::vector<std::string> dns_names;  // the identifiers of type "dns"
};

// The waits between fetches of an order: `first`, doubling, a Retry-After in
// place of a wait; given up once a wait would end more than `limit` after the
// poll began.
struct PollPolicy {
  std::chrono::milliseconds first{1000};
  std::chrono::milliseconds limit{120000};
};

// The waits of one poll under a policy, from the instant it began.
class PollSchedule {
 public:
  PollSchedule(PollPolicy policy, std::chrono::steady_clock::time_point began)
      : policy_(policy), began_(began), wait_(policy.first) {}
  // The wait before the next fetch (`retry_after` in place of the policy's
  // own), or none when it would end more than the limit after the start.
  std::optional<std::chrono::milliseconds> next(std::chrono::steady_clock::time_point now,
                                                std::optional<std::chrono::milliseconds> retry_after);

 private:
  PollPolicy policy_;
  std::chrono::steady_clock::time_point began_;
  std::chrono::milliseconds wait_;
};

// A Retry-After value (delta seconds or an HTTP date) as a wait from `now`
// (Unix seconds); none when it is neither.
std::optional<std::chrono::milliseconds> parse_retry_after(std::string_view value, int64_t now);

// The authority's resource URLs under the directory's own names.
struct DirectoryUrls {
  std::string new_nonce;
  std::string new_account;
  std::string new_order;
  std::optional<std::string> new_authz;
  std::optional<std::string> revoke_cert;
  std::optional<std::string> key_change;
  std::optional<std::string> renewal_info;
  // meta.profiles: name and description, in the directory's order.
  std::vector<std::pair<std::string, std::string>> profiles;
};

// The content of account.json.
struct StoredAccount {
  std::string id;         // the account's URL (its key id)
  std::string key_pkcs8;  // PKCS#8 DER of the P-256 key, unpadded base64url
  std::optional<std::string> directory;
  std::optional<DirectoryUrls> urls;
};

// Errors name positions and keys only, never the text: it holds the key.
Result<StoredAccount> parse_stored_account(std::string_view json);
// Pretty JSON, no final line feed; "urls" only when present.
std::string stored_account_json(const StoredAccount&);

// One HTTPS response, its body bounded.
struct HttpResponse {
  long status = 0;
  std::string body;
  std::string content_type;
  std::optional<std::string> location;
  std::optional<std::string> replay_nonce;
  std::optional<std::string> retry_after;
};

// The authority's answers read into plain values, whatever their bodies hold.
// The directory needs newNonce, newAccount and newOrder texts; an order (at
// `url`) its status and finalize; an authorization its status. Anything else
// absent or of another type is left out (challenges keep empty texts); a body
// that is no JSON object fails, naming what it should have been.
Result<DirectoryUrls> parse_directory(const HttpResponse& response);
Result<Order> parse_order(const HttpResponse& response, std::string url);
Result<Authorization> parse_authorization(const HttpResponse& response);
// The failure of an answer that refused `what`: the problem document it
// holds rendered as the cause (one with a type), else its bare status.
Error refused(const HttpResponse& response, std::string_view what);
// A 400 answer whose problem type is badNonce.
bool is_bad_nonce(const HttpResponse& response);

// The HTTPS client: libcurl easy handles run on the run time's blocking pool,
// the authority's certificate checked against the trusted authorities
// (SSL_CERT_FILE names another bundle). A transfer stops when its awaiting
// coroutine is cancelled or the client's token is.
class Https {
 public:
  enum class Method { Get, Head, Post };
  struct Request {
    Method method = Method::Get;
    std::string url;
    std::string body;          // Post only
    std::string content_type;  // Post only
    size_t max_body = size_t{1} << 20;
  };

  Https(Runtime& rt, CancelToken cancel, std::chrono::milliseconds timeout);
  Awaitable<Result<HttpResponse>> send(Request request);
  const CancelToken& cancel_token() const { return cancel_; }

 private:
  Runtime& rt_;
  CancelToken cancel_;
  std::chrono::milliseconds timeout_;
};

// Fails when no trusted authority can be loaded. `timeout` bounds each request.
Result<std::shared_ptr<Https>> make_https_client(Runtime& rt, CancelToken cancel = CancelToken(),
                                                 std::chrono::milliseconds timeout = std::chrono::seconds(30));

// One attempt's account: URL, key, resource URLs, thumbprint.
class Account : public std::enable_shared_from_this<Account> {
 public:
  // Key from key_pkcs8 (P-256 only); URLs fetched from "directory" when set,
  // else taken from "urls"; neither fails.
  // (Takes its own copy: the task may start after the caller's value is gone.)
  static Awaitable<Result<std::shared_ptr<Account>>> restore(StoredAccount stored, std::shared_ptr<Https> https,
                                                             std::shared_ptr<Clock> clock);
  // newAccount with contact, termsOfServiceAgreed true, onlyReturnExisting
  // false; the account and what to store (no "urls").
  static Awaitable<Result<std::pair<std::shared_ptr<Account>, StoredAccount>>> create(
      std::string directory_url, std::vector<std::string> contact, std::shared_ptr<Https> https,
      std::shared_ptr<Clock> clock);

  ~Account();
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  const std::string& url() const { return url_; }
  const std::string& thumbprint() const { return thumbprint_; }  // RFC 7638, base64url
  std::string key_authorization(std::string_view token) const;   // token "." thumbprint

  // One "dns" identifier, no replaces, no profile.
  Awaitable<Result<Order>> new_order(std::string domain);
  // POST-as-GET.
  Awaitable<Result<Authorization>> authorization(std::string url);
  // POST {}.
  Awaitable<Status> challenge_ready(std::string url);
  // Fetches the order (POST-as-GET) under the policy until its status is one
  // of `until`; an "error" in the order ends it as an error.
  Awaitable<Result<Order>> poll(Order order, std::vector<std::string> until, PollPolicy policy);
  // New P-256 key, CSR (empty subject, SAN = dns_names), POST to finalize;
  // the key as PKCS#8 PEM text and the order as answered.
  Awaitable<Result<std::pair<std::string, Order>>> finalize(Order order);
  // Polls until "valid", then downloads the chain as PEM text; fails when
  // the order is invalid, names no certificate, or the body is empty or not UTF-8.
  Awaitable<Result<std::string>> certificate_chain(Order order, PollPolicy policy);

  struct Private;
  Account(std::shared_ptr<Https> https, std::shared_ptr<Clock> clock, EVP_PKEY* key, DirectoryUrls urls);

 private:
  // A signed POST to `url` (payload empty for POST-as-GET), retried on badNonce.
  Awaitable<Result<HttpResponse>> post(std::string url, std::string payload, bool use_jwk, size_t max_body);
  Awaitable<Result<std::string>> nonce();

  std::shared_ptr<Https> https_;
  std::shared_ptr<Clock> clock_;
  EVP_PKEY* key_;
  DirectoryUrls urls_;
  std::string url_;
  std::string jwk_;  // the public key as a JWK, members in RFC 7638 order
  std::string thumbprint_;
  std::optional<std::string> nonce_;  // from the last answer
};

}  // namespace kavro::tls::acme
