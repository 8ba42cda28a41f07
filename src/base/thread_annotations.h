// Clang's thread-safety analysis: which lock protects a field, and which
// functions need it held or must not hold it. Clang checks them under
// -Wthread-safety (the asan preset's build, with the fuzz targets); other
// compilers see nothing. The standard locks carry no annotation, so every
// lock in src/ and skarvel/ is one of the types below (scripts/check_layering.py
// refuses a standard one elsewhere), for the analysis to know what is held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <utility>

// Abseil's headers define some of the same names: take its definitions first
// (its include guard then keeps them from coming back) and put ours in place.
#include <absl/base/internal/thread_annotations.h>
#undef GUARDED_BY
#undef PT_GUARDED_BY
#undef REQUIRES
#undef EXCLUDES
#undef ACQUIRE
#undef RELEASE
#undef CAPABILITY
#undef SCOPED_CAPABILITY
#undef NO_THREAD_SAFETY_ANALYSIS

#if defined(__clang__)
#define KAVRO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KAVRO_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) KAVRO_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY KAVRO_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) KAVRO_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) KAVRO_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) KAVRO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) KAVRO_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) KAVRO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) KAVRO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) KAVRO_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) KAVRO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) KAVRO_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) KAVRO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) KAVRO_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// On a function that returns a reference to a lock: locking what it returns
// is locking that member.
#define RETURN_CAPABILITY(x) KAVRO_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS KAVRO_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace kavro {

class CondVar;

// A std::mutex the analysis knows as a lock.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds the mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// Holds the mutex for its scope, as std::unique_lock does: it may let go of
// it and take it again within the scope, and lets go at the end only if held.
class SCOPED_CAPABILITY UniqueMutexLock {
 public:
  explicit UniqueMutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~UniqueMutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  UniqueMutexLock(const UniqueMutexLock&) = delete;
  UniqueMutexLock& operator=(const UniqueMutexLock&) = delete;
  void lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }
  void unlock() RELEASE() {
    held_ = false;
    mu_.unlock();
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// A std::shared_mutex the analysis knows as a lock, held shared by readers
// (ReaderMutexLock) or alone by a writer (WriterMutexLock).
class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a reader-writer lock (SharedMutex, SpinSharedMutex) shared for its scope.
template <typename M>
class SCOPED_CAPABILITY ReaderMutexLock {
 public:
  explicit ReaderMutexLock(M& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderMutexLock() RELEASE() { mu_.unlock_shared(); }
  ReaderMutexLock(const ReaderMutexLock&) = delete;
  ReaderMutexLock& operator=(const ReaderMutexLock&) = delete;

 private:
  M& mu_;
};

// Holds a reader-writer lock alone for its scope.
template <typename M>
class SCOPED_CAPABILITY WriterMutexLock {
 public:
  explicit WriterMutexLock(M& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterMutexLock() RELEASE() { mu_.unlock(); }
  WriterMutexLock(const WriterMutexLock&) = delete;
  WriterMutexLock& operator=(const WriterMutexLock&) = delete;

 private:
  M& mu_;
};

// A std::condition_variable that waits with a Mutex held (by a MutexLock or
// a UniqueMutexLock), which it lets go of while it sleeps, as
// std::condition_variable does with its lock. A predicate that reads guarded
// fields says so: [&]() REQUIRES(mu_) { return !queue_.empty(); }.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

  void wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  template <typename Clock, typename Duration>
  std::cv_status wait_until(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    const std::cv_status status = cv_.wait_until(lock, deadline);
    lock.release();
    return status;
  }

  // The predicate's own body is checked where it is written, with mu held
  // as its annotation says; here it is only called.
  template <typename Ready>
  void wait(Mutex& mu, Ready ready) REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    while (!ready()) wait(mu);
  }
  // Whether `ready` holds, once it does or at the deadline.
  template <typename Clock, typename Duration, typename Ready>
  bool wait_until(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline, Ready ready) REQUIRES(mu)
      NO_THREAD_SAFETY_ANALYSIS {
    while (!ready())
      if (wait_until(mu, deadline) == std::cv_status::timeout) return ready();
    return true;
  }
  template <typename Rep, typename Period, typename Ready>
  bool wait_for(Mutex& mu, const std::chrono::duration<Rep, Period>& timeout, Ready ready) REQUIRES(mu)
      NO_THREAD_SAFETY_ANALYSIS {
    using Steady = std::chrono::steady_clock;
    return wait_until(mu, Steady::now() + std::chrono::ceil<Steady::duration>(timeout), std::move(ready));
  }

 private:
  std::condition_variable cv_;
};

// A guarded field reached without its lock, where the design makes that
// safe; each use says why (the one thread that changes the field reading it,
// an object no other thread can see yet).
template <typename T>
T& unguarded(T& field) NO_THREAD_SAFETY_ANALYSIS {
  return field;
}

}  // namespace kavro
