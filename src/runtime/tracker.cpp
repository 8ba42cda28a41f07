#include "runtime/tracker.h"

#include <condition_variable>
#include <mutex>

namespace kavro {

struct TaskTracker::Token::State {
  mutable std::mutex mu;
  mutable std::condition_variable idle;
  size_t active = 0;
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
  auto s = std::move(state_);
  std::lock_guard lock(s->mu);
  if (--s->active == 0) s->idle.notify_all();
}

TaskTracker::TaskTracker() : state_(std::make_shared<Token::State>()) {}

TaskTracker::Token TaskTracker::track() {
  std::lock_guard lock(state_->mu);
  ++state_->active;
  return Token(state_);
}

size_t TaskTracker::active() const {
  std::lock_guard lock(state_->mu);
  return state_->active;
}

bool TaskTracker::wait_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->idle.wait_for(lock, timeout, [&] { return state_->active == 0; });
}

}  // namespace kavro
