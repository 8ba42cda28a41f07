// Clang's thread-safety analysis for the engine, which cannot include the
// relay's own (src/base/thread_annotations.h): which lock protects a field,
// and which functions need it held. Clang checks them under -Wthread-safety
// (the asan preset's build); other compilers see nothing. The standard locks
// carry no annotation, so every lock of the engine is one of these
// (scripts/check_layering.py refuses a standard one elsewhere).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define SKARVEL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define SKARVEL_THREAD_ANNOTATION(x)
#endif

#define SKARVEL_CAPABILITY(x) SKARVEL_THREAD_ANNOTATION(capability(x))
#define SKARVEL_SCOPED_CAPABILITY SKARVEL_THREAD_ANNOTATION(scoped_lockable)
#define SKARVEL_GUARDED_BY(x) SKARVEL_THREAD_ANNOTATION(guarded_by(x))
#define SKARVEL_PT_GUARDED_BY(x) SKARVEL_THREAD_ANNOTATION(pt_guarded_by(x))
#define SKARVEL_REQUIRES(...) SKARVEL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define SKARVEL_REQUIRES_SHARED(...) SKARVEL_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define SKARVEL_EXCLUDES(...) SKARVEL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define SKARVEL_ACQUIRE(...) SKARVEL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define SKARVEL_ACQUIRE_SHARED(...) SKARVEL_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define SKARVEL_RELEASE(...) SKARVEL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define SKARVEL_RELEASE_SHARED(...) SKARVEL_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define SKARVEL_NO_THREAD_SAFETY_ANALYSIS SKARVEL_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace skarvel {

class CondVar;

// A std::mutex the analysis knows as a lock.
class SKARVEL_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void lock() SKARVEL_ACQUIRE() { mu_.lock(); }
  void unlock() SKARVEL_RELEASE() { mu_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds the mutex for its scope.
class SKARVEL_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) SKARVEL_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() SKARVEL_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// A std::shared_mutex the analysis knows as a lock: shared by readers
// (ReaderMutexLock), alone by a writer (WriterMutexLock).
class SKARVEL_CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;
  void lock() SKARVEL_ACQUIRE() { mu_.lock(); }
  void unlock() SKARVEL_RELEASE() { mu_.unlock(); }
  void lock_shared() SKARVEL_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() SKARVEL_RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

class SKARVEL_SCOPED_CAPABILITY ReaderMutexLock {
 public:
  explicit ReaderMutexLock(SharedMutex& mu) SKARVEL_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderMutexLock() SKARVEL_RELEASE() { mu_.unlock_shared(); }
  ReaderMutexLock(const ReaderMutexLock&) = delete;
  ReaderMutexLock& operator=(const ReaderMutexLock&) = delete;

 private:
  SharedMutex& mu_;
};

class SKARVEL_SCOPED_CAPABILITY WriterMutexLock {
 public:
  explicit WriterMutexLock(SharedMutex& mu) SKARVEL_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterMutexLock() SKARVEL_RELEASE() { mu_.unlock(); }
  WriterMutexLock(const WriterMutexLock&) = delete;
  WriterMutexLock& operator=(const WriterMutexLock&) = delete;

 private:
  SharedMutex& mu_;
};

// A std::condition_variable that waits with a Mutex held, letting go of it
// while it sleeps. A predicate that reads guarded fields says so:
// [&]() SKARVEL_REQUIRES(mu_) { return !queue_.empty(); }.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

  void wait(Mutex& mu) SKARVEL_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  template <typename Ready>
  void wait(Mutex& mu, Ready ready) SKARVEL_REQUIRES(mu) SKARVEL_NO_THREAD_SAFETY_ANALYSIS {
    while (!ready()) wait(mu);
  }
  // As `wait`, giving up at `deadline`; whether `ready` holds.
  template <typename Clock, typename Duration, typename Ready>
  bool wait_until(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline, Ready ready)
      SKARVEL_REQUIRES(mu) SKARVEL_NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    const bool met = cv_.wait_until(lock, deadline, ready);
    lock.release();
    return met;
  }

 private:
  std::condition_variable cv_;
};

}  // namespace skarvel
