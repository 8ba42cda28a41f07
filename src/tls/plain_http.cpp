#include "tls/plain_http.h"

#include <string_view>
#include <utility>

namespace kavro::tls {

namespace {

constexpr std::string_view kChallengePrefix = "/.well-known/acme-challenge/";

// The path and query of a request target ("/p?q"), the absolute form
// ("http://host/p?q") read after its authority; empty for an authority-only
// or empty target.
std::string_view path_and_query(std::string_view target) {
  if (target.starts_with('/')) return target;
  const auto scheme = target.find("://");
  if (scheme == std::string_view::npos) return {};
  const auto rest = target.find_first_of("/?", scheme + 3);
  if (rest == std::string_view::npos) return {};
  return target.substr(rest);
}

// What a header value may not hold: control bytes but tab, and DEL.
bool valid_header_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

Awaitable<http::Response> answer_owned(std::shared_ptr<const std::string> domain, std::shared_ptr<const State> state,
                                       http::Request request) {
  co_return co_await answer_plain_http(*domain, *state, request);
}

}  // namespace

Awaitable<http::Response> answer_plain_http(const std::string& domain, const State& state,
                                            const http::Request& request) {
  const std::string_view rest = path_and_query(request.target);
  const std::string_view path = rest.substr(0, rest.find('?'));
  http::Response response;
  if (path.starts_with(kChallengePrefix)) {
    // The token byte for byte: no decoding, and it may hold further slashes.
    auto key_authorization = state.http01(path.substr(kChallengePrefix.size()));
    if (key_authorization) {
      response.status = 200;
      response.headers.push_back({"content-type", "application/octet-stream"});
      response.body = std::move(*key_authorization);
    } else {
      response.status = 404;
    }
    co_return response;
  }
  // A query with no path ("http://host?q") keeps its query after "/".
  std::string location = "https://" + domain;
  if (rest.empty() || rest.starts_with('?')) location += '/';
  location += rest;
  if (!valid_header_value(location)) {
    response.status = 400;
    co_return response;
  }
  response.status = 308;
  response.headers.push_back({"location", std::move(location)});
  co_return response;
}

std::shared_ptr<const http::Router> plain_http_router(std::string domain, std::shared_ptr<State> state) {
  auto router = std::make_shared<http::Router>();
  auto shared_domain = std::make_shared<const std::string>(std::move(domain));
  std::shared_ptr<const State> shared_state = std::move(state);
  // No routes: the fallback gets every request, whatever its method and path.
  router->fallback([shared_domain, shared_state](http::Request request) {
    return answer_owned(shared_domain, shared_state, std::move(request));
  });
  return router;
}

}  // namespace kavro::tls
