// Warming: which threads run the warmers, which warmers are called, what
// the collection thread tells them once a generation dies, and that no
// thread exists without a live warmer or after the reader is gone.
#include "skarvel/src/reader/warming.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <barrier>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "skarvel-common/thread_annotations.h"
#include "skarvel/src/reader/index_reader.h"
#include "skarvel/tests/reader/written_index.h"
#include "skarvel/tests/support/log_capture.h"
#include "support/eventually.h"

namespace skarvel {
namespace {

using test::WrittenIndex;
constexpr std::chrono::seconds kTicks{10};  // many ticks of the collection thread

// The process's threads of that name.
size_t threads_named(const std::string& name) {
  size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    // A thread that ends between the listing and the read leaves nothing to read and is not
    // counted.
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

std::string this_thread_name() {
  // The limit for a thread name is 16 bytes with its terminating null.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Notes each call: the generation, the thread and, for collections, the
// live ids; optionally fails, or waits for a partner in its warm step.
class NotingWarmer final : public Warmer {
 public:
  struct Warm {
    uint64_t id;
    std::thread::id thread;
    std::string thread_name;
    int warmer;
  };
  // Owned by the fixture as well as the warmers, so the notes stay readable after a warmer is
  // dropped.
  struct Shared {
    Mutex mu;
    std::vector<Warm> warms SKARVEL_GUARDED_BY(mu);
    std::vector<std::set<uint64_t>> collections SKARVEL_GUARDED_BY(mu);
  };
  NotingWarmer(std::shared_ptr<Shared> shared, int number) : shared_(std::move(shared)), number_(number) {}

  // Not owned: the barrier has to outlive the warm calls that wait on it.
  std::barrier<>* partner = nullptr;
  bool fail = false;
  bool throw_in_collection = false;

  Result<void> warm(const Searcher& searcher) override {
    // Waits before taking the mutex, so a warmer held up here does not block others from noting
    // their calls.
    if (partner) partner->arrive_and_wait();
    {
      MutexLock lock(shared_->mu);
      // Noted before a failure is returned, so a failed warm step is listed as well.
      shared_->warms.push_back({searcher.generation().id(), std::this_thread::get_id(), this_thread_name(), number_});
    }
    if (fail) return SkarvelError::internal_error("cold");
    return {};
  }
  void collect_garbage(const std::vector<TrackedGeneration>& live) override {
    std::set<uint64_t> ids;
    for (const TrackedGeneration& g : live) ids.insert(g->id());
    {
      MutexLock lock(shared_->mu);
      // Noted before the exception, which lets a test count the attempts that throw.
      shared_->collections.push_back(ids);
    }
    if (throw_in_collection) throw std::runtime_error("collector broke");
  }

 private:
  std::shared_ptr<Shared> shared_;
  const int number_;
};

class WarmingTest : public ::testing::Test {
 protected:
  // Opening the reader already warms its first searcher, generation 0, so notes exist before any
  // reload. The reader gets weak pointers: the caller has to hold the warmers for them to be
  // called.
  IndexReader reader(size_t threads, std::vector<std::weak_ptr<Warmer>> warmers) const {
    Result<IndexReader> r =
        w_.index().reader_builder().reload_mode(ReloadMode::Manual).warming_threads(threads).warmers(warmers).try_into();
    SKARVEL_CHECK(r.ok(), "WarmingTest: the reader opens");
    return std::move(r).value();
  }
  std::shared_ptr<NotingWarmer> warmer(int number) const { return std::make_shared<NotingWarmer>(shared_, number); }
  // Returns a copy made under the lock, so tests can go through it while warmers go on noting.
  std::vector<NotingWarmer::Warm> warms() const {
    MutexLock lock(shared_->mu);
    return shared_->warms;
  }
  std::vector<std::set<uint64_t>> collections() const {
    MutexLock lock(shared_->mu);
    return shared_->collections;
  }

  WrittenIndex w_;
  std::shared_ptr<NotingWarmer::Shared> shared_ = std::make_shared<NotingWarmer::Shared>();
};

TEST_F(WarmingTest, WithoutALiveWarmerNoThreadStarts) {
  std::shared_ptr<NotingWarmer> gone = warmer(0);
  const std::weak_ptr<Warmer> weak = gone;
  // Drops the sole owner, so the weak pointer handed to the reader has already expired.
  gone.reset();
  for (const std::vector<std::weak_ptr<Warmer>>& warmers :
       {std::vector<std::weak_ptr<Warmer>>{}, std::vector<std::weak_ptr<Warmer>>{weak}}) {
    // Four threads are allowed, so it is the lack of a live warmer, not the setting, that keeps
    // threads from starting.
    IndexReader r = reader(4, warmers);
    w_.commit({w_.add_segment()});
    ASSERT_TRUE(r.reload().ok());
    EXPECT_EQ(threads_named("skarvel-warm-gc"), 0u);
    // Ids start again with each reader: 0 on opening, 1 after the one reload.
    EXPECT_EQ(r.searcher()->generation().id(), 1u);
  }
}

TEST_F(WarmingTest, OneWarmingThreadOrOneLiveWarmerRunsTheWarmersOnTheReloadingThreadInOrder) {
  struct Case {
    size_t threads;
    int warmers;
  };
  // The first two cases have several warmers but at most one thread; the third has four threads
  // but a single warmer.
  for (const Case c : {Case{0, 2}, Case{1, 3}, Case{4, 1}}) {
    SCOPED_TRACE(::testing::Message() << c.threads << " threads, " << c.warmers << " warmers");
    std::vector<std::shared_ptr<NotingWarmer>> held;
    std::vector<std::weak_ptr<Warmer>> weak;
    for (int i = 0; i < c.warmers; ++i) {
      held.push_back(warmer(i));
      weak.push_back(held.back());
    }
    // The notes pile up over the cases, so each one looks only past what was there before: from 0,
    // then 2, then 5.
    const size_t before = warms().size();
    IndexReader r = reader(c.threads, weak);
    std::vector<NotingWarmer::Warm> got = warms();
    ASSERT_EQ(got.size() - before, static_cast<size_t>(c.warmers));
    for (int i = 0; i < c.warmers; ++i) {
      EXPECT_EQ(got[before + i].warmer, i);
      // No reload is needed here: opening the reader runs the warmers, so the calling thread is
      // the test's own.
      EXPECT_EQ(got[before + i].thread, std::this_thread::get_id());
      EXPECT_EQ(got[before + i].id, 0u);
    }
  }
}

TEST_F(WarmingTest, MoreThreadsThanOneRunTheLiveWarmersOnAPoolOfNamedThreads) {
  std::barrier<> both(2);  // each warm waits for the other: two threads
  std::shared_ptr<NotingWarmer> a = warmer(0), b = warmer(1);
  a->partner = &both;
  b->partner = &both;
  // Run one after the other on a single thread, the first warmer would wait at the barrier for
  // good, so returning at all shows two threads at work.
  IndexReader r = reader(4, {a, b});
  std::set<std::string> names;
  for (const NotingWarmer::Warm& warm : warms()) names.insert(warm.thread_name);
  // Four threads were allowed, but the two warmers ran on two, numbered from 0.
  EXPECT_EQ(names, (std::set<std::string>{"skarvel-warm-0", "skarvel-warm-1"}));
  EXPECT_EQ(threads_named("skarvel-warm-0"), 0u) << "the pool lives for one warm step";
}

TEST_F(WarmingTest, AWarmerItsOwnerDroppedIsNoLongerCalled) {
  std::shared_ptr<NotingWarmer> kept = warmer(0), dropped = warmer(1);
  IndexReader r = reader(1, {kept, dropped});
  ASSERT_EQ(warms().size(), 2u);
  // The reader holds just a weak pointer, so this destroys the warmer.
  dropped.reset();
  ASSERT_TRUE(r.reload().ok());
  const std::vector<NotingWarmer::Warm> got = warms();
  // Two notes from opening and one from the reload, which called the kept warmer alone.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].warmer, 0);
  EXPECT_EQ(got[2].id, 1u);
}

TEST_F(WarmingTest, AFailingWarmerFailsTheReloadAndTheCurrentSearcherStays) {
  std::shared_ptr<NotingWarmer> a = warmer(0);
  IndexReader r = reader(1, {a});
  const std::shared_ptr<const Searcher> current = r.searcher();
  a->fail = true;
  const Result<void> reloaded = r.reload();
  ASSERT_FALSE(reloaded.ok());
  // The warmer's own error comes back from reload() with its message unchanged.
  EXPECT_EQ(reloaded.error().message(), "cold");
  EXPECT_EQ(r.searcher(), current);
  a->fail = false;
  ASSERT_TRUE(r.reload().ok());
  EXPECT_EQ(r.searcher()->generation().id(), 2u) << "the failed warm step used up id 1";
}

TEST_F(WarmingTest, OnceAWarmedGenerationDiesTheWarmersAreToldWhichAreAliveAndTheThreadEndsWithTheReader) {
  std::shared_ptr<NotingWarmer> a = warmer(0);
  {
    IndexReader r = reader(1, {a});
    EXPECT_EQ(threads_named("skarvel-warm-gc"), 1u);
    // Keeps generation 0 in use after later reloads replace it; `one` does the same for generation
    // 1 until it is reset.
    std::shared_ptr<const Searcher> zero = r.searcher();
    ASSERT_TRUE(r.reload().ok());
    std::shared_ptr<const Searcher> one = r.searcher();
    ASSERT_TRUE(r.reload().ok());  // 2 is current
    // The reader has moved on to generation 2, so this was the last holder of 1. Generation 0 is
    // still held by `zero`, which leaves 0 and 2.
    one.reset();
    ASSERT_TRUE(kavro::test::eventually([&] { return !collections().empty(); }, kTicks));
    EXPECT_EQ(collections().front(), (std::set<uint64_t>{0, 2})) << "only the generations still in use";
    zero.reset();
    ASSERT_TRUE(kavro::test::eventually([&] { return collections().size() == 2; }, kTicks));
    EXPECT_EQ(collections().back(), (std::set<uint64_t>{2}));
    EXPECT_EQ(threads_named("skarvel-warm-gc"), 1u) << "one collection thread for the reader";
  }
  // The reader was destroyed at the end of the block. The count is polled, so the thread may take
  // a moment to disappear.
  EXPECT_TRUE(kavro::test::eventually([] { return threads_named("skarvel-warm-gc") == 0; }, kTicks));
}

TEST_F(WarmingTest, AnExceptionInACollectionIsLoggedAndTheStepIsTriedAgainOnALaterTick) {
  test::LogCapture logs;
  std::shared_ptr<NotingWarmer> a = warmer(0);
  a->throw_in_collection = true;
  IndexReader r = reader(1, {a});
  ASSERT_TRUE(r.reload().ok());  // generation 0 dies
  ASSERT_TRUE(kavro::test::eventually(
      [&] { return logs.has(LogLevel::Error, "skarvel::reader::warming", "Panic in Warmer GC collector broke"); },
      kTicks));
  // Only generation 0 has died, so a second note comes from repeating the step that threw and not
  // from another death.
  EXPECT_TRUE(kavro::test::eventually([&] { return collections().size() >= 2; }, kTicks));
}

}  // namespace
}  // namespace skarvel
