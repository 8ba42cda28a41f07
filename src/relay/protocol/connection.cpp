#include "relay/protocol/connection.h"

#include <utility>

#include "relay/protocol/loop.h"
#include "relay/session/connection_io.h"
#include "relay/state.h"
#include "relay/ws/decode.h"
#include "relay/ws/outgoing.h"

namespace kavro {

namespace {

Awaitable<void> connection_task(std::shared_ptr<RelayState> relay, http::Stream socket,
                                std::string already_read, std::string addr) {
  // The bytes that came behind the upgrade request are the stream's first.
  FrameReader reader(relay->settings.max_message_size, already_read);
  already_read = std::string();
  // Declared before the loop's state, so the descriptor closes only once the
  // loop has taken the connection out of its shard.
  ConnectionIo io(std::move(socket));
  auto outgoing = std::make_shared<OutgoingQueue>(io.fd());
  TaskTracker::Token held = relay->connections.track();
  co_await run_connection_loop(relay, io, reader, std::move(outgoing), std::move(addr));
}

}  // namespace

void spawn_connection(std::shared_ptr<RelayState> relay, http::Stream socket, std::string already_read,
                      std::string addr) {
  auto ex = socket.get_executor();
  asio::co_spawn(ex, connection_task(std::move(relay), std::move(socket), std::move(already_read), std::move(addr)),
                 asio::detached);
}

http::Response on_upgrade(const WsUpgrade& upgrade, std::shared_ptr<RelayState> relay,
                          std::optional<asio::ip::address> client_ip, uint64_t max_message_size) {
  // The connection reads its limit from the relay core, which holds the same setting.
  (void)max_message_size;
  std::string addr = client_ip ? http::ip_address_text(*client_ip) : std::string();
  return switching_protocols(upgrade, [relay = std::move(relay), addr = std::move(addr)](http::TakenOver taken) mutable {
    spawn_connection(std::move(relay), std::move(taken.socket), std::move(taken.already_read), std::move(addr));
  });
}

}  // namespace kavro
