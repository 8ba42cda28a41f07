// The trends task: a round at once and then every `trends_interval` seconds,
// each computing the labels on the blocking pool and handing them to the
// writer one after the other. Only serve and the task's tests include this.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/cancel.h"
#include "key/key.h"
#include "runtime/asio.h"
#include "runtime/async_oneshot.h"
#include "trends/find.h"
#include "writer/request.h"

namespace kavro {

class Clock;
class Runtime;

struct TrendsTask {
  Runtime* rt = nullptr;
  std::shared_ptr<Store> store;
  // Set before the task is spawned.
  std::optional<Writer> writer;
  // The task's own copy of the relay's key pair.
  Keypair key;
  // The relay's URL, the hint of each trending note.
  std::string url;
  uint64_t interval_seconds = 0;
  uint32_t expiration_seconds = 0;
  // Every "now" of the task: the rounds' times and the schedule's waits.
  std::shared_ptr<Clock> clock;
  RankedRun ranked;
  // Ends the task at its next step: between rounds, within a computation
  // (Cancelled), or before the next label is published.
  CancelToken stop;
};

// The period of `seconds`, saturated where the timer's clock would overflow.
std::chrono::milliseconds trends_period(uint64_t seconds);

// The task body: rounds one after the other until `stop`. A late round lays
// the following ticks out one period after itself.
Awaitable<void> run_trends(TrendsTask task);

// The running task: stop() cancels it and returns once it has ended, so that
// nothing of it runs when the writer stops and the store closes.
class TrendsHandle {
 public:
  TrendsHandle(CancelToken stop, AsyncOneShot<bool>::Receiver ended)
      : stop_(std::move(stop)), ended_(std::move(ended)) {}
  Awaitable<void> stop();

 private:
  CancelToken stop_;
  AsyncOneShot<bool>::Receiver ended_;
};

// Starts run_trends on a strand of its own; none when the interval is 0.
std::optional<TrendsHandle> spawn_trends(TrendsTask task);

}  // namespace kavro
