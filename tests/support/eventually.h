// Waiting in tests for something another thread or process brings about.
#pragma once

#include <chrono>
#include <thread>

namespace kavro::test {

// Polls `ok` every `poll` until it holds or `limit` has passed; whether it
// held. It is asked once more after the limit, so a wait that overslept
// still sees a condition met meanwhile. The limit only matters when the test
// fails: keep it generous for loaded machines.
template <typename F>
bool eventually(F ok, std::chrono::milliseconds limit = std::chrono::seconds(30),
                std::chrono::milliseconds poll = std::chrono::milliseconds(1)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ok()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace kavro::test
