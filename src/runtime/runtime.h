// The async run time: a shared context on threads of its own, one connection
// loop per worker (one per processor the process may use), and a separate pool
// of at most 512 threads for blocking work. Boost.Asio stays out
// of this header; async code includes runtime/asio.h.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "base/error.h"

namespace kavro {

// Processors this process may run on (its CPU affinity), at least one.
size_t available_parallelism();

class Runtime {
 public:
  // Worker count: KAVRO_WORKER_THREADS when set to a positive number, else
  // available_parallelism().
  static Result<std::unique_ptr<Runtime>> build();
  ~Runtime();

  // The number of connection loops.
  size_t worker_count() const;
  // Runs `work` on the blocking pool, starting a thread when none is idle and fewer
  // than 512 exist; otherwise the work waits in the queue for a free one.
  void spawn_blocking(std::function<void()> work);
  // Drops the remaining tasks, stops the shared thread and the loops and waits
  // for the blocking pool.
  void shutdown();

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  explicit Runtime(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavro
