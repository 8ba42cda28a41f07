/*
 * Tokens and their tracker share one counted state, and the release that brings the count to 0
 * wakes wait_idle().
 */
#include "runtime/tracker.h"

#include "base/thread_annotations.h"

namespace kavro {

struct TaskTracker::Token::State {
  mutable Mutex mu;
  mutable CondVar idle;
  size_t active GUARDED_BY(mu) = 0;
};

TaskTracker::Token& TaskTracker::Token::operator=(Token&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
  }
  return *this;
}

TaskTracker::Token::~Token() { release(); }

void TaskTracker::Token::release() {
  if (!state_) return;
  // The move empties this token, so it is counted down once; the local, declared before the lock,
  // keeps the mutex alive until it is unlocked, even if the tracker is gone.
  auto s = std::move(state_);
  MutexLock lock(s->mu);
  if (--s->active == 0) s->idle.notify_all();
}

TaskTracker::TaskTracker() : state_(std::make_shared<Token::State>()) {}

TaskTracker::Token TaskTracker::track() {
  MutexLock lock(state_->mu);
  ++state_->active;
  return Token(state_);
}

size_t TaskTracker::active() const {
  MutexLock lock(state_->mu);
  return state_->active;
}

bool TaskTracker::wait_idle(std::chrono::milliseconds timeout) const {
  MutexLock lock(state_->mu);
  // The answer holds for that moment only: track() can raise the count again once the lock is
  // released.
  return state_->idle.wait_for(state_->mu, timeout, [&]() REQUIRES(state_->mu) { return state_->active == 0; });
}

}  // namespace kavro
