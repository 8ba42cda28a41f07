// A clock that moves only when the test moves it: a sleep returns once the
// test has advanced the clock past its end (or its token is cancelled), so a
// task can wait for a time and for something else at once, as it does in
// production. The sleeps waiting can be counted, to know a task has armed one.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "runtime/asio.h"
#include "runtime/clock.h"
#include "support/fake_clock.h"

namespace kavro::testing {

class ManualClock final : public TestClockBase {
 public:
  explicit ManualClock(int64_t start_seconds = 1'700'000'000) : TestClockBase(start_seconds) {}

  Awaitable<bool> sleep(std::chrono::milliseconds d, CancelToken token) override {
    if (token.is_cancelled()) co_return false;
    uint64_t id;
    int64_t wake;
    {
      std::lock_guard g(mu_);
      id = next_id_++;
      ++started_;
      wake = steady_ms_ + d.count();
      sleepers_[id] = wake;
    }
    // Polls in small real steps: the test's advance and the token's cancel
    // are seen within a few milliseconds.
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    bool reached = false;
    for (;;) {
      {
        std::lock_guard g(mu_);
        reached = steady_ms_ >= wake;
      }
      if (reached || token.is_cancelled()) break;
      timer.expires_after(std::chrono::milliseconds(2));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    {
      std::lock_guard g(mu_);
      sleepers_.erase(id);
    }
    co_return reached && !token.is_cancelled();
  }

  size_t sleepers() const {
    std::lock_guard g(mu_);
    return sleepers_.size();
  }
  // Sleeps ever begun.
  uint64_t started() const {
    std::lock_guard g(mu_);
    return started_;
  }
  // Waits (in real time, up to `timeout`) until exactly `n` sleeps are waiting.
  bool wait_for_sleepers(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return wait_until([&] { return sleepers() == n; }, timeout);
  }
  // Waits until `n` sleeps have begun, then until `waiting` of them wait: a
  // task that begins one sleep per step it takes has taken its n-th step.
  bool wait_for_started(uint64_t n, size_t waiting, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return wait_until([&] { return started() >= n; }, timeout) && wait_for_sleepers(waiting, timeout);
  }

 private:
  template <typename F>
  static bool wait_until(F done, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
  }

  uint64_t next_id_ = 0;
  uint64_t started_ = 0;
  std::map<uint64_t, int64_t> sleepers_;  // id -> wake time in ms
};

}  // namespace kavro::testing
