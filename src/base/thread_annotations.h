// Clang's thread-safety analysis: which lock protects a field, and which
// functions need it held or must not hold it. Clang checks them under
// -Wthread-safety (the fuzz preset's build); other compilers see nothing.
// std::mutex carries no annotation, so state behind a lock uses Mutex and
// MutexLock below, for the analysis to know what is held.
#pragma once

#include <mutex>

// Abseil's headers define some of the same names: take its definitions first
// (its include guard then keeps them from coming back) and put ours in place.
#include <absl/base/internal/thread_annotations.h>
#undef GUARDED_BY
#undef REQUIRES
#undef EXCLUDES
#undef ACQUIRE
#undef RELEASE
#undef CAPABILITY
#undef SCOPED_CAPABILITY

#if defined(__clang__)
#define KAVRO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KAVRO_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) KAVRO_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY KAVRO_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) KAVRO_THREAD_ANNOTATION(guarded_by(x))
#define REQUIRES(...) KAVRO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) KAVRO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) KAVRO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KAVRO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))

namespace kavro {

// A std::mutex the analysis knows as a lock.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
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

}  // namespace kavro
