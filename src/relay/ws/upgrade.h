// The WebSocket opening handshake on "/": recognising one in a request,
// the accept value, and the 101 answer that hands the connection to its task.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/http.h"

namespace kavro {

// Any value of `name` (every line counts) holds `token` as one of its
// comma-separated items, trimmed, ignoring ASCII letter case; values with a
// byte outside 32..126 other than tab are skipped.
bool header_contains(const http::Headers& headers, std::string_view name, std::string_view token);

// The sec-websocket-accept value of a sec-websocket-key: base64 of the SHA-1
// of the key and the protocol's GUID.
std::string accept_key(std::string_view key);

struct WsUpgrade {
  std::string accept;  // the sec-websocket-accept value
};

// The request is an opening handshake the server can hand over: takes the
// connection's upgradability out of it (request.upgradable becomes false).
std::optional<WsUpgrade> ws_upgrade(http::Request& request);

// The 101 answer with the accept value and exactly the handshake's headers;
// `take_over` gets the connection once it is written.
http::Response switching_protocols(const WsUpgrade& upgrade, std::function<void(http::TakenOver)> take_over);

}  // namespace kavro
