// Waiting for a relay started as a child process to serve.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

#include "support/process.h"
#include "support/raw_ws_client.h"

namespace kavro::test {

// Waits until the relay answers a WebSocket upgrade on `port`; false when it
// ended or the deadline passed first.
inline bool wait_until_serving(Child& relay, uint16_t port) {
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (std::chrono::steady_clock::now() < until && relay.running()) {
    if (RawWsClient::connect(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace kavro::test
