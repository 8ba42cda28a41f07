// A shared pointer that readers copy and writers replace whole, from any thread.
#pragma once

#include <memory>

#include "base/thread_annotations.h"

namespace kavro {

// An atomically replaceable shared pointer. libstdc++ 12's
// std::atomic<shared_ptr> unlocks its internal spin lock with relaxed order
// after a load, which races with a following store (ThreadSanitizer reports
// it); a leaf mutex held only to copy or swap the pointer has no such hole.
template <typename T>
class SharedSlot {
 public:
  explicit SharedSlot(std::shared_ptr<T> p) : p_(std::move(p)) {}
  std::shared_ptr<T> load() const {
    MutexLock g(mu_);
    return p_;
  }
  void store(std::shared_ptr<T> p) {
    {
      MutexLock g(mu_);
      p_.swap(p);
    }
    // The old value (now in p) is released outside the lock.
  }
  // Installs `desired` only when the slot still holds `expected` (the same
  // object); either way returns what the slot held, so a caller that lost the
  // race rebuilds from that one.
  std::shared_ptr<T> compare_exchange(const std::shared_ptr<T>& expected, std::shared_ptr<T> desired) {
    std::shared_ptr<T> held;
    {
      MutexLock g(mu_);
      held = p_;
      if (p_ == expected) p_.swap(desired);
    }
    // Whichever pointer lost (the old value or the refused one) is released
    // outside the lock.
    return held;
  }

 private:
  mutable Mutex mu_;  // leaf lock
  std::shared_ptr<T> p_ GUARDED_BY(mu_);
};

}  // namespace kavro
