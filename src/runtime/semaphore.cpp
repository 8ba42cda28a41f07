/*
 * Permits move from a counter to callers or, when returned while callbacks wait, straight to the
 * oldest callback.
 */
#include "runtime/semaphore.h"

#include <utility>

namespace kavro {

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& o) noexcept {
  if (this != &o) {
    // The permit held so far goes back first; a self-move skips this and keeps its permit.
    release();
    sem_ = std::exchange(o.sem_, nullptr);
  }
  return *this;
}

void SemaphorePermit::release() {
  // Clearing sem_ before the call makes a second release, or the destructor after one, do nothing.
  if (AsyncSemaphore* s = std::exchange(sem_, nullptr)) s->give_back();
}

SemaphorePermit AsyncSemaphore::try_acquire() {
  MutexLock lock(mu_);
  if (available_ == 0) return {};
  --available_;
  return SemaphorePermit(this);
}

void AsyncSemaphore::acquire_then(std::function<void(SemaphorePermit)> grant) {
  {
    MutexLock lock(mu_);
    if (available_ == 0 || !waiters_.empty()) {
      waiters_.push_back(std::move(grant));
      return;
    }
    --available_;
  }
  // Called after the lock is gone, since a grant that drops its permit at once locks mu_ again in
  // give_back().
  grant(SemaphorePermit(this));
}

void AsyncSemaphore::give_back() {
  std::function<void(SemaphorePermit)> next;
  {
    MutexLock lock(mu_);
    // With one permit held and one waiter, available_ stays 0 and the waiter gets the permit.
    if (waiters_.empty()) {
      ++available_;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  // The permit passes straight to the waiter.
  next(SemaphorePermit(this));
}

size_t AsyncSemaphore::available() const {
  MutexLock lock(mu_);
  return available_;
}

size_t AsyncSemaphore::waiting() const {
  MutexLock lock(mu_);
  return waiters_.size();
}

}  // namespace kavro
