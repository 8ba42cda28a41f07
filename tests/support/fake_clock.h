// A clock for tests of tasks that wait: every sleep returns at once, moves
// the clock on by what it waited and is recorded, so a test reads the waits
// a task made and the times it logged without waiting for them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "runtime/clock.h"

namespace kavro::testing {

// The readings the test clocks share: a wall clock and a monotonic one that
// move together, only when the test or a sleep moves them.
class TestClockBase : public Clock {
 public:
  explicit TestClockBase(int64_t start_seconds) : wall_ms_(start_seconds * 1000) {}

  int64_t now_seconds() const override {
    std::lock_guard g(mu_);
    return wall_ms_ / 1000;
  }
  std::chrono::steady_clock::time_point steady_now() const override {
    std::lock_guard g(mu_);
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(steady_ms_));
  }
  // Moves both clocks on without a sleep.
  void advance(std::chrono::milliseconds d) {
    std::lock_guard g(mu_);
    wall_ms_ += d.count();
    steady_ms_ += d.count();
  }

 protected:
  mutable std::mutex mu_;
  int64_t wall_ms_;
  int64_t steady_ms_ = 1'000'000;
};

class FakeClock final : public TestClockBase {
 public:
  explicit FakeClock(int64_t start_seconds = 1'700'000'000) : TestClockBase(start_seconds) {}

  Awaitable<bool> sleep(std::chrono::milliseconds d, CancelToken token) override {
    if (token.is_cancelled()) co_return false;
    std::function<void()> hook;
    {
      std::lock_guard g(mu_);
      sleeps_.push_back(d);
      wall_ms_ += d.count();
      steady_ms_ += d.count();
      hook = on_sleep_;
    }
    // The hook may cancel the token (a test's shutdown) or change the world.
    if (hook) hook();
    co_return !token.is_cancelled();
  }

  std::vector<std::chrono::milliseconds> sleeps() const {
    std::lock_guard g(mu_);
    return sleeps_;
  }
  // Runs after every sleep, before it returns.
  void on_sleep(std::function<void()> hook) {
    std::lock_guard g(mu_);
    on_sleep_ = std::move(hook);
  }

 private:
  std::vector<std::chrono::milliseconds> sleeps_;
  std::function<void()> on_sleep_;
};

}  // namespace kavro::testing
