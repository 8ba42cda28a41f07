// A relay on loopback for tests of what clients see on the wire: a runtime,
// a relay state with short timings, the test acceptor handing each upgraded
// socket to a real connection task, and the handlers the test gives.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/protocol/dispatch.h"
#include "relay/state.h"
#include "support/raw_ws_client.h"
#include "support/relay_state.h"
#include "support/ws_acceptor.h"

namespace kavro::test {

class WireRelay {
 public:
  // The relay protects kind 4; `adjust`, when given, changes its settings
  // once the port is known. Over `store` (which outlives it), else an empty one.
  using Adjust = std::function<void(RelaySettings&, uint16_t port)>;
  explicit WireRelay(const Adjust& adjust = {}, Store* store = nullptr);
  // Stops accepting and waits for the connections to end (a failure when they don't).
  ~WireRelay();
  WireRelay(const WireRelay&) = delete;
  WireRelay& operator=(const WireRelay&) = delete;

  // Where messages go; set before the first connection.
  Handlers handlers;

  RelayState& relay() { return *relay_; }
  uint16_t port() const { return acceptor_->port(); }
  // A new upgraded client; none (and a failure) when the upgrade fails.
  std::unique_ptr<RawWsClient> connect() const;

  // A REQ handler doing what the real one does before it reads: the filter
  // checks, then a refusal of what the connection may not have, else EOSE.
  static Handlers::Handler access_checked_req();

 private:
  std::unique_ptr<Runtime> rt_;
  std::optional<ScratchStore> scratch_;
  std::shared_ptr<RelayState> relay_;
  // The relay state for the acceptor's thread, once made.
  std::promise<std::shared_ptr<RelayState>> made_;
  std::unique_ptr<WsAcceptor> acceptor_;
};

// What the relay answers a binary message with: the marker's answer.
inline constexpr std::string_view kMarkerNotice = R"(["NOTICE","error: binary messages are not supported"])";

// Sends the text (nothing for an empty one), then a binary message as a
// marker; every text frame that came before the marker's NOTICE, in order.
std::vector<std::string> exchange(RawWsClient& c, std::string_view text);

}  // namespace kavro::test
