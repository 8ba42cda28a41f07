// The small async primitives of a connection's coroutine: wake-ups raised from
// any thread, sets of spawned tasks, waiting for a semaphore permit and for
// work on the blocking pool. Everything here runs on one strand per owner.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/asio.h"
#include "runtime/runtime.h"
#include "runtime/semaphore.h"

namespace kavro {

// Bits raised from any thread for one coroutine on a strand to take. Only a
// raise that finds the coroutine asleep in a wait posts to the strand, and
// only one per sleep: raises while it runs post nothing, its next wait finds
// their bits.
class Wakeup : public std::enable_shared_from_this<Wakeup> {
 public:
  explicit Wakeup(asio::any_io_executor strand) : strand_(strand), timer_(strand) {}

  // Any thread.
  void raise(uint32_t bits);
  // On the strand: the bits raised since the last take.
  uint32_t take() { return pending_.exchange(0, std::memory_order_acq_rel); }
  // On the strand, one waiter at a time: returns once bits are pending (at
  // once when they are already), sometimes also without any.
  Awaitable<void> wait();
  // The same, giving up at `deadline`: false when it passed with no bits pending.
  Awaitable<bool> wait_until(std::chrono::steady_clock::time_point deadline);

  asio::any_io_executor executor() const { return strand_; }

 private:
  asio::any_io_executor strand_;
  std::atomic<uint32_t> pending_{0};
  // Set by the waiter before it sleeps; the raise that clears it posts the wake.
  std::atomic<bool> asleep_{false};
  // On the strand only.
  asio::steady_timer timer_;
  bool waiting_ = false;
};

// How a spawned task ended: its value, or none when it failed (threw, or was
// cancelled).
template <typename T>
struct TaskOutcome {
  std::optional<T> value;
  bool failed() const { return !value.has_value(); }
};

// Coroutines spawned on one strand. A finished task's outcome is posted to the
// strand and kept until taken, oldest first; `on_finished` runs on the strand
// each time one is kept. Dropping the set (on the strand) cancels the tasks
// still running and drops their outcomes. Tasks hold what they use by value.
template <typename T>
class TaskSet {
 public:
  TaskSet(asio::any_io_executor strand, std::function<void()> on_finished)
      : core_(std::make_shared<Core>(strand, std::move(on_finished))) {}
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() {
    core_->dropped = true;
    // Emitting may complete operations inline, which erases from the map.
    std::vector<uint64_t> ids;
    for (auto& [id, sig] : core_->running) ids.push_back(id);
    for (uint64_t id : ids) {
      auto it = core_->running.find(id);
      if (it != core_->running.end()) it->second.emit(asio::cancellation_type::all);
    }
  }

  void spawn(Awaitable<T> task) {
    uint64_t id = core_->next_id++;
    auto& signal = core_->running[id];
    asio::co_spawn(core_->strand, std::move(task),
                   asio::bind_cancellation_slot(
                       signal.slot(), asio::bind_executor(core_->strand, [core = core_, id](std::exception_ptr e, T v) {
                         core->running.erase(id);
                         if (core->dropped) return;
                         TaskOutcome<T> out;
                         if (!e) out.value.emplace(std::move(v));
                         core->finished.push_back(std::move(out));
                         if (core->on_finished) core->on_finished();
                       })));
  }

  // Running tasks plus finished ones not yet taken.
  size_t size() const { return core_->running.size() + core_->finished.size(); }
  bool empty() const { return size() == 0; }
  bool has_finished() const { return !core_->finished.empty(); }
  std::optional<TaskOutcome<T>> take_finished() {
    if (core_->finished.empty()) return std::nullopt;
    TaskOutcome<T> out = std::move(core_->finished.front());
    core_->finished.pop_front();
    return out;
  }

 private:
  struct Core {
    Core(asio::any_io_executor s, std::function<void()> f) : strand(s), on_finished(std::move(f)) {}
    asio::any_io_executor strand;
    std::function<void()> on_finished;
    std::map<uint64_t, asio::cancellation_signal> running;
    std::deque<TaskOutcome<T>> finished;
    uint64_t next_id = 0;
    bool dropped = false;
  };
  std::shared_ptr<Core> core_;
};

// Waits for a permit of `sem`; the waiting coroutine resumes on its own executor.
Awaitable<SemaphorePermit> acquire(AsyncSemaphore& sem);

// Runs `fn` on the blocking pool and resumes the calling coroutine on its
// executor with fn's result, or none when fn threw.
// Not a coroutine itself: `fn` goes straight to the pool without passing
// through a coroutine frame.
template <typename F>
Awaitable<std::optional<std::invoke_result_t<F&>>> run_blocking(Runtime& rt, F fn) {
  using R = std::invoke_result_t<F&>;
  auto work = std::make_shared<F>(std::move(fn));
  auto init = [&rt, work](auto handler) {
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    rt.spawn_blocking([h, work] {
      std::optional<R> r;
      try {
        r.emplace((*work)());
      } catch (...) {
        r.reset();
      }
      auto ex = asio::get_associated_executor(*h);
      asio::post(ex, [h, r = std::move(r)]() mutable { std::move (*h)(std::move(r)); });
    });
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<R>)>(init, asio::use_awaitable);
}

}  // namespace kavro
