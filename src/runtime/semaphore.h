// A counting semaphore whose permits are objects: a permit is returned when
// it is dropped. Coroutines wait for one with acquire() (runtime/async.h);
// waiters are served in the order they came.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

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
  SemaphorePermit try_acquire();
  // Hands the next free permit to `grant`: at once on this thread when one is
  // free, else on the thread that returns one. The semaphore must outlive
  // every permit and every waiter.
  void acquire_then(std::function<void(SemaphorePermit)> grant);
  size_t available() const;
  size_t waiting() const;

 private:
  friend class SemaphorePermit;
  void give_back();

  mutable std::mutex mu_;
  size_t available_;                                       // guarded by mu_
  std::deque<std::function<void(SemaphorePermit)>> waiters_;  // guarded by mu_
};

}  // namespace kavro
