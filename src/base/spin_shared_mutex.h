// A reader-writer lock for short holds, where readers must not wait long for
// a writer that takes the lock again and again (a writer publishing a large
// change in steps). A thread put to sleep on a futex can take hundreds of
// microseconds to run again once the lock is free (longer in a virtual
// machine whose idle CPUs halt), far longer than the holds this lock is meant
// for, so a waiter spins a while before it sleeps. And a writer that comes
// back for the lock lets the readers that were spinning for it in first: it
// would otherwise take the lock again within nanoseconds of letting go, and a
// spinning reader would seldom see it free. Waits past the spin sleep as
// std::shared_mutex does.
#pragma once

#include <atomic>
#include <shared_mutex>

#include "base/thread_annotations.h"

namespace kavro {

// Held with ReaderMutexLock and WriterMutexLock (base/thread_annotations.h).
class CAPABILITY("mutex") SpinSharedMutex {
 public:
  void lock() ACQUIRE() {
    if (spinning_readers_.load(std::memory_order_relaxed) != 0 || !mu_.try_lock()) lock_slow();
  }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() {
    if (!mu_.try_lock_shared()) lock_shared_slow();
  }
  bool try_lock_shared() TRY_ACQUIRE_SHARED(true) { return mu_.try_lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  void lock_slow();
  void lock_shared_slow();
  std::shared_mutex mu_;
  std::atomic<int> spinning_readers_{0};
};

}  // namespace kavro
