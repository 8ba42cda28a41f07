/*
 * Recognises a WebSocket handshake in an HTTP request, derives its accept value, and builds the
 * 101 response that carries the value and the take-over callback. ws_upgrade must succeed first,
 * as switching_protocols needs its result.
 */
#include "relay/ws/upgrade.h"

#include <openssl/sha.h>

#include <utility>

#include "base/base64.h"
#include "http/http.h"

namespace kavro {

bool header_contains(const http::Headers& headers, std::string_view name, std::string_view token) {
  return http::header_has_token(headers, name, token);
}

std::string accept_key(std::string_view key) {
  std::string in(key);
  in += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  // The digest is 20 raw bytes, not hex text, so the encoded value is 28 characters long.
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  return base64_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::optional<WsUpgrade> ws_upgrade(http::Request& request) {
  if (request.method != "GET") return std::nullopt;
  if (!header_contains(request.headers, "connection", "upgrade")) return std::nullopt;
  if (!header_contains(request.headers, "upgrade", "websocket")) return std::nullopt;
  const std::string* version = http::first_value(request.headers, "sec-websocket-version");
  if (!version || *version != "13") return std::nullopt;
  const std::string* key = http::first_value(request.headers, "sec-websocket-key");
  if (!key) return std::nullopt;
  // Tested last and cleared only on success: a request refused above keeps its upgradability, and
  // a second call on an accepted one returns nothing.
  if (!request.upgradable) return std::nullopt;
  request.upgradable = false;
  return WsUpgrade{accept_key(*key)};
}

http::Response switching_protocols(const WsUpgrade& upgrade, std::function<void(http::TakenOver)> take_over) {
  http::Response r;
  r.status = 101;
  r.headers = {{"connection", "upgrade"}, {"upgrade", "websocket"}, {"sec-websocket-accept", upgrade.accept}};
  r.take_over = std::move(take_over);
  return r;
}

}  // namespace kavro
