// A count of operations and their total time, as the query and intake
// metrics keep them: two atomics, the time in whole microseconds. The metrics
// renderer shows the pair as "{}s_total" and "{}_seconds_total".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace kavro {

struct CountAndSeconds {
  std::atomic<uint64_t> count{0};
  std::atomic<uint64_t> micros{0};

  // One operation that took `elapsed`; a negative span (the clock went
  // backwards) counts the operation and adds no time.
  void add(std::chrono::steady_clock::duration elapsed) {
    count.fetch_add(1, std::memory_order_relaxed);
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    if (us > 0) micros.fetch_add(static_cast<uint64_t>(us), std::memory_order_relaxed);
  }
  void add_since(std::chrono::steady_clock::time_point start) { add(std::chrono::steady_clock::now() - start); }
};

}  // namespace kavro
