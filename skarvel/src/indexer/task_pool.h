// A fixed set of named threads running queued tasks in queue order (one
// thread: strictly one after another). The pool is stopped and joined by its
// owner through `shutdown`, never by one of its own threads: a task may hold
// the last reference to whatever queues work on the pool, and dropping it
// must not make a thread wait for itself.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "skarvel-common/error.h"
#include "skarvel-common/thread_annotations.h"

namespace skarvel {

class TaskPool {
 public:
  // Gets an exception that escaped a task: its what() text, or none for
  // another type. Without a handler an escaping exception stops the program.
  using PanicHandler = std::function<void(const std::optional<std::string>&)>;

  // Starts `threads` threads named name_of(i) (at most 15 bytes kept).
  // Errors: SystemError(spawn_failure) when a thread cannot start; those
  // already started are stopped and joined.
  static Result<std::unique_ptr<TaskPool>> start(size_t threads, const std::function<std::string(size_t)>& name_of,
                                                 const std::string& spawn_failure, PanicHandler on_panic = nullptr);
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;
  // REQUIRES: shut down, or not on one of the pool's threads.
  ~TaskPool();

  // Queues the task; false (the task dropped on this thread) once the pool
  // is shutting down. The task is destroyed on the pool thread right after
  // it ran.
  template <typename F>
  bool submit(F task) {
    auto held = std::make_shared<F>(std::move(task));
    return push([held = std::move(held)]() mutable {
      std::shared_ptr<F> own = std::move(held);
      (*own)();
    });
  }

  // Refuses new tasks, runs the queued ones, joins the threads. Idempotent.
  // REQUIRES: not on one of the pool's threads (the program stops).
  void shutdown() SKARVEL_EXCLUDES(mu_);
  // True on one of this pool's threads.
  bool on_pool_thread() const;

 private:
  explicit TaskPool(PanicHandler on_panic) : on_panic_(std::move(on_panic)) {}
  bool push(std::function<void()> task) SKARVEL_EXCLUDES(mu_);
  void run(std::string name) SKARVEL_EXCLUDES(mu_);

  const PanicHandler on_panic_;
  Mutex mu_;
  CondVar cv_;
  std::deque<std::function<void()>> queue_ SKARVEL_GUARDED_BY(mu_);
  bool stopping_ SKARVEL_GUARDED_BY(mu_) = false;
  // Touched only by start and by shutdown's caller.
  std::vector<std::thread> threads_;
  bool joined_ = false;
};

}  // namespace skarvel
