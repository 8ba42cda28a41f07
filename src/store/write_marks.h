// The writer's two sequence marks, the waiters told when the published one
// moves, and the wait a request makes before it reads the store: until the
// batch the writer was committing when the request came has ended, so that a
// client sees the events it may already have been sent live. Apart from
// store.h, which keeps Boost.Asio out.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "base/thread_annotations.h"
#include "runtime/asio.h"

namespace kavro {

class Store;

class WriteMarks {
 public:
  using Callback = std::function<void()>;

  // Any thread, without a lock. The seq after the batch the writer is
  // handing out and committing; the same once that commit has ended,
  // whether or not it succeeded.
  uint64_t in_flight() const { return in_flight_.load(std::memory_order_acquire); }
  uint64_t published() const { return published_.load(std::memory_order_acquire); }

  // The writer thread: before a batch goes to the live threads and commits.
  // `next` is the seq after the batch; the mark never goes back.
  void begin(uint64_t next);
  // The writer thread: the commit ended. Moves the published mark up to the
  // in-flight one, then calls the callbacks that waited for it, no lock held.
  void publish();

  // Calls `fn` once, from the writer thread, when the published mark reaches
  // `target`; none (and `fn` dropped uncalled) when it already has. The id
  // takes the callback back with `forget`.
  std::optional<uint64_t> call_when_published(uint64_t target, Callback fn) EXCLUDES(mu_);
  // A callback not yet called is dropped; one being called may still run.
  void forget(uint64_t id) EXCLUDES(mu_);
  // Callbacks registered and not yet called or forgotten.
  size_t waiting() const EXCLUDES(mu_);

 private:
  struct Waiter {
    uint64_t id;
    uint64_t target;
    Callback fn;
  };
  std::atomic<uint64_t> in_flight_{0};
  std::atomic<uint64_t> published_{0};
  mutable Mutex mu_;
  std::vector<Waiter> waiters_ GUARDED_BY(mu_);
  uint64_t next_id_ GUARDED_BY(mu_) = 0;
};

// Completes when the batch the writer was committing at the call has ended
// (at once when none was), or after one second. Holds no thread while it
// waits: the writer's notification or the deadline resumes the caller on its
// own executor.
Awaitable<void> wait_for_writes(const Store& store);

}  // namespace kavro
