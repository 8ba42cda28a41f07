// The client listener's routes ("/", "/stats" and the four images), for the
// plain and TLS listeners and, with every request marked as having come over
// it, for the onion service.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/http.h"

namespace kavro {

struct RelayCore;

std::shared_ptr<const http::Router> client_router(std::shared_ptr<const RelayCore> core);
// The same routes, each request marked over_tor before its handler runs.
std::shared_ptr<const http::Router> onion_router(std::shared_ptr<const RelayCore> core);

// "/": a WebSocket upgrade, else the information document for a client that
// accepts "application/nostr+json", else the landing page.
Awaitable<http::Response> serve_root(std::shared_ptr<const RelayCore> core, http::Request request);

// 200, an empty body and the CORS headers.
http::Response answer_preflight();

// The client IP a connection carries: none over the onion service (no
// `peer`); else the address in `real_ip_header` when one is configured and
// its last comma-separated item parses as an IP address (a WARN line and the
// peer's address when not); else the peer's address.
std::optional<asio::ip::address> client_ip(const http::Headers& headers,
                                           const std::optional<asio::ip::tcp::endpoint>& peer,
                                           const std::optional<std::string>& real_ip_header);

// An IP address in its standard text form and nothing else: dotted-quad IPv4
// without leading zeros, or IPv6; no brackets, no port, no zone.
std::optional<asio::ip::address> parse_ip_text(std::string_view text);

}  // namespace kavro
