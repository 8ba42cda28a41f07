/*
 * Exercises the annotated lock wrappers with real threads and scoped locks.
 */
#include "skarvel-common/thread_annotations.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace skarvel {
namespace {

// A counter whose field the analysis checks against its lock.
class Counter {
 public:
  void add() SKARVEL_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    ++n_;
    cv_.notify_all();
  }
  void wait_for(int n) SKARVEL_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    // The predicate reads n_, so it carries its own annotation: the analysis checks a lambda apart
    // from the function around it.
    cv_.wait(mu_, [&]() SKARVEL_REQUIRES(mu_) { return n_ >= n; });
  }

 private:
  Mutex mu_;
  CondVar cv_;
  int n_ SKARVEL_GUARDED_BY(mu_) = 0;
};

TEST(EngineLocks, ACondVarWakesTheWaiterOnceItsConditionHolds) {
  Counter c;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { c.add(); });
  c.wait_for(4);
  for (std::thread& t : threads) t.join();
}

TEST(EngineLocks, ReadersShareAndAWriterExcludes) {
  SharedMutex mu;
  int value = 0;
  {
    // The block releases the writer before the readers lock; this same thread would otherwise wait
    // on itself.
    WriterMutexLock w(mu);
    value = 1;
  }
  ReaderMutexLock a(mu);
  ReaderMutexLock b(mu);
  EXPECT_EQ(value, 1);
}

}  // namespace
}  // namespace skarvel
