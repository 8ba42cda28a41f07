/*
 * Answers the relay's HTTP requests: one route table serves both the client listener and the onion
 * service. The onion router wraps the handlers so that a request is marked over_tor first, and
 * serve_root then drops the peer address and picks the onion pages. Handlers share the RelayCore,
 * whose pages are rendered beforehand, while the stats are polled on request. An upgrade on "/"
 * leaves HTTP here and goes on to the relay state with the client IP worked out from peer and
 * headers.
 */
#include "serve/routes.h"

#include <arpa/inet.h>

#include <utility>

#include "base/text.h"
#include "landing/images.h"
#include "landing/pages.h"
#include "landing/stats.h"
#include "landing/stats_poll.h"
#include "log/log.h"
#include "relay/log_target.h"
#include "relay/protocol/connection.h"
#include "relay/state.h"
#include "relay/ws/upgrade.h"
#include "serve/core.h"

namespace kavro {

namespace {

constexpr std::string_view kNostrJson = "application/nostr+json";

// Appends without looking for earlier values, so call it once per response.
void add_cors(http::Headers& headers) {
  headers.push_back({"access-control-allow-origin", "*"});
  headers.push_back({"access-control-allow-headers", "*"});
  headers.push_back({"access-control-allow-methods", "GET, OPTIONS"});
}

// The configured text as a header name, lower-cased; none when it isn't one.
std::optional<std::string> header_name(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string out;
  for (char c : text) {
    // One character outside the token set rejects the whole name; "X-Real-IP" comes out as
    // "x-real-ip".
    if (!http::is_token_char(static_cast<unsigned char>(c))) return std::nullopt;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

http::Response missing_peer() {
  http::Response r;
  r.status = 500;
  r.headers.push_back({"content-type", "text/plain; charset=utf-8"});
  r.body = "a request extension is missing: the connection's peer address";
  return r;
}

http::Response image_answer(const StaticImage& image) {
  http::Response r;
  r.headers.push_back({"content-type", std::string(image.content_type)});
  r.body = std::string(image.bytes);
  return r;
}

http::Response stats_answer(std::string text) {
  http::Response r;
  add_cors(r.headers);
  r.headers.push_back({"content-type", "application/json"});
  r.headers.push_back({"cache-control", "no-store"});
  r.body = std::move(text);
  return r;
}

// The result has two layers: an empty optional means the poll gave no outcome, an error inside it
// that reading failed. Both answer 500 with an empty body, but only the second has an error to
// log. The outer layer must be checked before it is dereferenced.
Awaitable<http::Response> serve_stats(std::shared_ptr<const RelayCore> core) {
  // Named before it is awaited (g++ 12 may destroy a co_await's temporaries twice).
  auto poll = poll_stats(core->relay->runtime, core->store, core->stats_cache);
  std::optional<Result<std::string>> result = co_await std::move(poll);
  http::Response failed;
  failed.status = 500;
  if (!result) co_return failed;
  if (!*result) {
    KLOG(Error, kRelayLog, "reading stats failed: {}", result->error().one_line());
    co_return failed;
  }
  co_return stats_answer(std::move(*result).value());
}

// Handlers hand over to coroutines that own what they use (a lambda
// coroutine would keep a pointer to its closure, which the router may drop).
Awaitable<http::Response> preflight_task(http::Request) { co_return answer_preflight(); }
Awaitable<http::Response> image_task(const StaticImage* image) { co_return image_answer(*image); }

// The lambdas for "/" and "/stats" hold a share of the core, so the router keeps it alive.
http::Router routes(const std::shared_ptr<const RelayCore>& core) {
  http::Router router;
  router.route("/", "GET", [core](http::Request r) { return serve_root(core, std::move(r)); });
  router.route("/", "OPTIONS", preflight_task);
  router.route("/stats", "GET", [core](http::Request) { return serve_stats(core); });
  router.route("/stats", "OPTIONS", preflight_task);
  for (const StaticImage& image : static_images()) {
    // Points at the table's own element, not at a copy in the loop, so the table must outlive the
    // router.
    const StaticImage* served = &image;
    router.route(std::string(image.path), "GET", [served](http::Request) { return image_task(served); });
  }
  return router;
}

}  // namespace

std::optional<asio::ip::address> parse_ip_text(std::string_view text) {
  // inet_pton refuses leading zeros in IPv4 octets, brackets, ports and zones.
  if (text.empty() || text.size() > 64) return std::nullopt;
  // inet_pton needs a terminated string, which a string_view doesn't promise.
  const std::string s(text);
  asio::ip::address_v4::bytes_type v4;
  if (::inet_pton(AF_INET, s.c_str(), v4.data()) == 1) return asio::ip::address_v4(v4);
  asio::ip::address_v6::bytes_type v6;
  if (::inet_pton(AF_INET6, s.c_str(), v6.data()) == 1) return asio::ip::address_v6(v6);
  return std::nullopt;
}

std::optional<asio::ip::address> client_ip(const http::Headers& headers,
                                           const std::optional<asio::ip::tcp::endpoint>& peer,
                                           const std::optional<std::string>& real_ip_header) {
  // Comes before the header is looked at, so an onion connection has no IP even when it sends the
  // configured header.
  if (!peer) return std::nullopt;
  if (!real_ip_header) return peer->address();
  std::optional<std::string> value;
  if (auto name = header_name(*real_ip_header)) {
    const std::string* v = http::first_value(headers, *name);
    if (v && http::visible_ascii_or_tab(*v)) {
      // Set before parsing, so the warning shows the text that failed to parse; "None" stands for
      // a header that is absent, not visible ASCII, or misnamed in the settings.
      value = *v;
      std::string_view last = *v;
      if (size_t comma = last.rfind(','); comma != std::string_view::npos) last = last.substr(comma + 1);
      if (auto ip = parse_ip_text(http::trim_ows(last))) return ip;
    }
  }
  KLOG(Warn, kRelayLog, "couldn't parse an IP from {}: {}", *real_ip_header,
       value ? "Some(" + quoted(*value) + ")" : std::string("None"));
  return peer->address();
}

http::Response answer_preflight() {
  http::Response r;
  add_cors(r.headers);
  return r;
}

// Takes the core by value, so the coroutine's frame keeps it alive across suspension and the
// references into it below stay valid.
Awaitable<http::Response> serve_root(std::shared_ptr<const RelayCore> core, http::Request request) {
  // The client address: none over the onion service; else the connection's peer.
  if (!request.over_tor && !request.peer) co_return missing_peer();
  // Over the onion service this is empty even if the request carries a peer; the code below reads
  // an empty address as "came over Tor".
  const std::optional<asio::ip::tcp::endpoint> addr =
      request.over_tor ? std::nullopt : std::optional<asio::ip::tcp::endpoint>(request.peer);
  const http::Headers headers = request.headers;

  if (auto upgrade = ws_upgrade(request)) {
    auto ip = client_ip(headers, addr, core->settings->real_ip_header);
    co_return on_upgrade(*upgrade, core->relay, ip, core->relay->settings.max_message_size);
  }

  // An onion request falls back to the client listener's pages when no onion pages were rendered.
  const std::shared_ptr<const RelayPages>& pages = !addr && core->onion_pages ? core->onion_pages : core->pages;
  http::Response r;
  add_cors(r.headers);
  const std::string* accept = http::first_value(headers, "accept");
  if (accept && http::visible_ascii_or_tab(*accept) && accept->find(kNostrJson) != std::string::npos) {
    r.headers.push_back({"content-type", std::string(kNostrJson)});
    r.body = *pages->information;
    co_return r;
  }
  r.headers.push_back({"content-type", "text/html; charset=utf-8"});
  // Only for visitors from outside the onion service, since the others are there already.
  if (addr && core->onion_location) r.headers.push_back({"onion-location", *core->onion_location});
  r.body = *pages->landing;
  co_return r;
}

std::shared_ptr<const http::Router> client_router(std::shared_ptr<const RelayCore> core) {
  return std::make_shared<const http::Router>(routes(core));
}

std::shared_ptr<const http::Router> onion_router(std::shared_ptr<const RelayCore> core) {
  http::Router router = routes(core);
  router.layer([](http::Handler inner) -> http::Handler {
    return [inner = std::move(inner)](http::Request r) {
      // Must be set before `inner` runs, as serve_root decides by it whether a missing peer is an
      // error.
      r.over_tor = true;
      return inner(std::move(r));
    };
  });
  return std::make_shared<const http::Router>(std::move(router));
}

}  // namespace kavro
