/*
 * Moves the writer's in-flight mark ahead of each batch and the published mark after it, and runs
 * the callbacks whose target the published mark has reached. The marks are atomics; the waiter
 * list and the id counter are shared under mu_. A batch needs begin before publish, since publish
 * only copies the in-flight mark.
 */
#include "store/write_marks.h"

#include <algorithm>

namespace kavro {

void WriteMarks::begin(uint64_t next) {
  if (next > in_flight_.load(std::memory_order_relaxed)) in_flight_.store(next, std::memory_order_release);
}

void WriteMarks::publish() {
  const uint64_t now = in_flight_.load(std::memory_order_relaxed);
  published_.store(now, std::memory_order_release);
  std::vector<Callback> due;
  {
    MutexLock l(mu_);
    // Waiters still short of their target stay in front, in registration order: with now at 10, a
    // target of 10 is due and 11 stays.
    auto keep = std::stable_partition(waiters_.begin(), waiters_.end(),
                                      [now](const Waiter& w) { return w.target > now; });
    for (auto it = keep; it != waiters_.end(); ++it) due.push_back(std::move(it->fn));
    waiters_.erase(keep, waiters_.end());
  }
  // Called unlocked, so a callback may itself register or forget a waiter without deadlocking on
  // mu_.
  for (Callback& fn : due) fn();
}

std::optional<uint64_t> WriteMarks::call_when_published(uint64_t target, Callback fn) {
  MutexLock l(mu_);
  // Checked under the lock: a publish that stored its mark before this
  // check was seen here, and one after it finds the callback in the list.
  if (published_.load(std::memory_order_acquire) >= target) return std::nullopt;
  const uint64_t id = next_id_++;
  waiters_.push_back(Waiter{id, target, std::move(fn)});
  return id;
}

void WriteMarks::forget(uint64_t id) {
  // Declared outside the lock's scope, so whatever the callback captured is destroyed after mu_ is
  // released.
  Callback dropped;
  {
    MutexLock l(mu_);
    auto it = std::find_if(waiters_.begin(), waiters_.end(), [id](const Waiter& w) { return w.id == id; });
    if (it == waiters_.end()) return;
    dropped = std::move(it->fn);
    waiters_.erase(it);
  }
}

size_t WriteMarks::waiting() const {
  MutexLock l(mu_);
  return waiters_.size();
}

}  // namespace kavro
