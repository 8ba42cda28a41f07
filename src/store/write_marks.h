// The writer's two sequence marks and the waiters told when the published one
// moves. The store owns them, so that any reader of the store reaches them;
// the writer thread moves them, and a request waits on them
// (writer/wait_for_writes.h) until the batch the writer was committing when
// it came has ended. Apart from store.h, which only holds them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "base/thread_annotations.h"
#include "base/writer_thread.h"

namespace kavro {

class WriteMarks {
 public:
  using Callback = std::function<void()>;

  // Any thread, without a lock. The seq after the batch the writer is
  // handing out and committing; the same once that commit has ended,
  // whether or not it succeeded.
  uint64_t in_flight() const { return in_flight_.load(std::memory_order_acquire); }
  uint64_t published() const { return published_.load(std::memory_order_acquire); }

  // Before a batch goes to the live threads and commits. `next` is the seq
  // after the batch; the mark never goes back.
  void begin(uint64_t next) REQUIRES(writer_thread);
  // The commit ended. Moves the published mark up to the in-flight one, then
  // calls the callbacks that waited for it, no lock held.
  void publish() REQUIRES(writer_thread);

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

}  // namespace kavro
