// The clock and the waits of long-running tasks that act on time (the
// certificate upkeep and its ACME polls, the Tor bootstrap and reachability
// tasks), replaceable in tests so that hours of waiting run at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "base/cancel.h"
#include "runtime/asio.h"

namespace kavro {

class Clock {
 public:
  virtual ~Clock() = default;
  // The wall clock in whole Unix seconds, held within 0 and 2^32 - 1.
  virtual int64_t now_seconds() const = 0;
  // A monotonic instant.
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
  // Waits `d` on the calling coroutine's executor; false when `token` was
  // cancelled first (at once when it already is).
  virtual Awaitable<bool> sleep(std::chrono::milliseconds d, CancelToken token) = 0;
};

// The process's clocks and a timer of the run time.
std::shared_ptr<Clock> system_clock();

}  // namespace kavro
