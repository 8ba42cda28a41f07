// A relay on loopback for the handler tests: a run time, a RelayState whose
// seams the test fills, the test acceptor and raw clients, the query permits
// a test can hold so that query tasks wait, and the marker exchange that
// reads everything a message was answered with.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "relay/mod/dispatch.h"
#include "relay/state.h"
#include "runtime/semaphore.h"
#include "support/raw_ws_client.h"
#include "support/ws_acceptor.h"

namespace kavro::test {

// What a binary message is answered with: sent after a message, it marks
// where that message's answers end.
inline constexpr std::string_view kMarkerNotice = R"(["NOTICE","error: binary messages are not supported"])";

class WireRelay {
 public:
  // Short timings for tests; seams() is the relay's until the acceptor starts.
  WireRelay();
  ~WireRelay();
  WireRelay(const WireRelay&) = delete;
  WireRelay& operator=(const WireRelay&) = delete;

  RelayState& relay() { return *relay_; }
  DispatchSeams& seams() { return seams_; }
  // Accepts connections from here on; call once the seams are filled.
  void listen();
  std::unique_ptr<RawWsClient> connect();

  // Takes every query permit: query tasks wait until released.
  void hold_permits();
  void release_permits() { permits_.clear(); }

 private:
  std::unique_ptr<Runtime> rt_;
  std::shared_ptr<RelayState> relay_;
  DispatchSeams seams_;
  std::unique_ptr<WsAcceptor> acceptor_;
  std::vector<SemaphorePermit> permits_;
};

// Sends the text, then a binary marker; every text frame before the
// marker's NOTICE, in order.
std::vector<std::string> send_and_mark(RawWsClient& c, std::string_view text);

}  // namespace kavro::test
