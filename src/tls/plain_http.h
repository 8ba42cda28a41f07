// The plain-HTTP listener's only handler: HTTP-01 answers for pending
// tokens, and for every other request a permanent redirect to the same path
// on the relay's HTTPS origin.
#pragma once

#include <memory>
#include <string>

#include "http/http.h"
#include "runtime/asio.h"
#include "tls/state.h"

namespace kavro::tls {

// Reads only the request target, whatever the method, headers or body.
Awaitable<http::Response> answer_plain_http(const std::string& domain, const State& state,
                                            const http::Request& request);

// A router that gives every request to answer_plain_http.
std::shared_ptr<const http::Router> plain_http_router(std::string domain, std::shared_ptr<State> state);

}  // namespace kavro::tls
