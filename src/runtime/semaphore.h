// A counting semaphore whose permits are objects: a permit is returned when
// it is dropped. Coroutines wait for one with acquire() (runtime/async.h);
// waiters are served in the order they came.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>

#include "base/thread_annotations.h"

namespace kavro {

class AsyncSemaphore;

class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&& o) noexcept : sem_(o.sem_) { o.sem_ = nullptr; }
  SemaphorePermit& operator=(SemaphorePermit&& o) noexcept;
  ~SemaphorePermit() { release(); }
  bool held() const { return sem_ != nullptr; }
  void release();

 private:
  friend class AsyncSemaphore;
  explicit SemaphorePermit(AsyncSemaphore* sem) : sem_(sem) {}
  AsyncSemaphore* sem_ = nullptr;
};

class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(size_t permits) : available_(permits) {}
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // A permit when one is free now; an empty one otherwise.
  SemaphorePermit try_acquire() EXCLUDES(mu_);
  // Hands the next free permit to `grant`: at once on this thread when one is
  // free, else on the thread that returns one. The semaphore must outlive
  // every permit and every waiter.
  void acquire_then(std::function<void(SemaphorePermit)> grant) EXCLUDES(mu_);
  size_t available() const EXCLUDES(mu_);
  size_t waiting() const EXCLUDES(mu_);

 private:
  friend class SemaphorePermit;
  void give_back() EXCLUDES(mu_);

  mutable Mutex mu_;
  size_t available_ GUARDED_BY(mu_);
  std::deque<std::function<void(SemaphorePermit)>> waiters_ GUARDED_BY(mu_);
};

}  // namespace kavro
