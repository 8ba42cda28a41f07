// The connection task: what runs one upgraded WebSocket stream from the
// upgrade to the closing of its socket, and the 101 answer that hands a
// connection to it. Async code only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "http/http.h"
#include "relay/ws/upgrade.h"
#include "runtime/asio.h"

namespace kavro {

struct RelayState;

// Runs the connection on the socket's executor (a strand of its own): the
// upgraded stream (TCP or unix), the bytes already read behind the upgrade
// request, the client's IP address (empty when it has none).
void spawn_connection(std::shared_ptr<RelayState> relay, http::Stream socket, std::string already_read,
                      std::string addr);

// The 101 answer; once it is written, the connection runs as a connection
// task of `relay` (no client IP: over the onion service).
http::Response on_upgrade(const WsUpgrade& upgrade, std::shared_ptr<RelayState> relay,
                          std::optional<asio::ip::address> client_ip, uint64_t max_message_size);

}  // namespace kavro
