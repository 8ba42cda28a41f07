// The search executor: results in argument order, errors as the two forms
// report them, exceptions raised again in the caller, nested maps on the
// pool's own threads, and threads named within the kernel's 15 bytes.
#include "skarvel/src/executor/executor.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "skarvel/tests/directory/fail_at.h"
#include "skarvel/tests/executor/thread_names.h"

namespace skarvel {
namespace {

TEST(PoolThreadName, KeepsTheNumberAndCutsThePrefixToFifteenBytes) {
  struct Case {
    std::string_view prefix;
    size_t index;
    std::string name;
  };
  // The prefix is cut to 15 minus the digits of the number. "skarvel-search-" is 15 bytes long, so
  // one digit leaves 14 and drops the dash, and two leave 13 and drop the h as well.
  // "skarvel-warm-" has 13 and keeps everything even with 10.
  const Case cases[] = {
      {"skarvel-search-", 0, "skarvel-search0"},  // 16 bytes whole: the dash goes
      {"skarvel-search-", 7, "skarvel-search7"},
      {"skarvel-search-", 12, "skarvel-searc12"},
      {"skarvel-warm-", 3, "skarvel-warm-3"},  // fits as it is
      {"skarvel-warm-", 10, "skarvel-warm-10"},
      {"", 5, "5"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pool_thread_name(c.prefix, c.index), c.name) << c.prefix << c.index;
    EXPECT_LE(c.name.size(), 15u);
  }
}

TEST(Executor, APoolOfEightHasThreadsNamedWithTheirNumbersWhichEndWithTheLastCopy) {
  // Starting from zero, the names found later can only belong to this pool.
  ASSERT_EQ(test::threads_named("skarvel-search"), 0u);
  {
    Result<Executor> pool = Executor::multi_thread(8, "skarvel-search-");
    ASSERT_TRUE(pool.ok()) << pool.error().to_string();
    EXPECT_FALSE(pool->is_single_thread());
    EXPECT_EQ(pool->num_threads(), 8u);
    // A copy shares the threads: the set below must hold eight names, not sixteen.
    const Executor copy = *pool;
    std::set<std::string> names;
    for (const std::string& n : test::thread_names())
      if (n.rfind("skarvel-search", 0) == 0) names.insert(n);
    std::set<std::string> want;
    for (int i = 0; i < 8; ++i) want.insert("skarvel-search" + std::to_string(i));
    EXPECT_EQ(names, want);
  }
  // Checked right after the block without any waiting, so destroying the last copy has to wait
  // until the threads have ended.
  EXPECT_EQ(test::threads_named("skarvel-search"), 0u);
}

TEST(Executor, AThreadThatCannotStartIsASystemErrorAndNoThreadIsLeft) {
  // Makes starting a thread fail with EAGAIN, which is 11 on Linux and shows up as "os error 11"
  // in the message.
  test::FailAt fail("executor.spawn", EAGAIN);
  Result<Executor> pool = Executor::multi_thread(3, "skarvel-fail-");
  ASSERT_FALSE(pool.ok());
  EXPECT_EQ(pool.error().kind(), SkarvelError::Kind::SystemError);
  EXPECT_NE(pool.error().message().find("(os error 11)"), std::string::npos) << pool.error().message();
  EXPECT_EQ(test::threads_named("skarvel-fail"), 0u);
}

TEST(Executor, APoolOfNoThreadIsRefusedRatherThanLeftToWaitForever) {
  // No thread would ever take a call from such a pool, so it is refused at creation, before a map
  // can block on it.
  Result<Executor> pool = Executor::multi_thread(0, "skarvel-none-");
  ASSERT_FALSE(pool.ok());
  EXPECT_EQ(pool.error().kind(), SkarvelError::Kind::InvalidArgument);
}

std::function<Result<int>(const int&)> square() {
  return [](const int& x) -> Result<int> { return x * x; };
}

TEST(Executor, AnEmptyListRunsNothingInEitherForm) {
  for (const Executor& e : {Executor::single_thread(), *Executor::multi_thread(2, "skarvel-t-")}) {
    std::atomic<int> calls{0};
    const std::function<Result<int>(const int&)> f = [&](const int&) -> Result<int> {
      ++calls;
      return 0;
    };
    Result<std::vector<int>> r = e.map(f, std::vector<int>{});
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->empty());
    EXPECT_EQ(calls.load(), 0);
  }
}

TEST(Executor, APoolGivesResultsInArgumentOrderWhenLaterOnesFinishFirst) {
  const Executor pool = *Executor::multi_thread(4, "skarvel-t-");
  const std::vector<int> args = {0, 1, 2, 3, 4, 5, 6, 7};
  const std::function<Result<int>(const int&)> f = [](const int& x) -> Result<int> {
    // The first call sleeps 16 ms and the last 2 ms. Of the first four, which can run together,
    // argument 3 is done first, so results must be stored by index and not appended as they
    // arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * (8 - x)));
    return x * 10;
  };
  Result<std::vector<int>> r = pool.map(f, args);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (std::vector<int>{0, 10, 20, 30, 40, 50, 60, 70}));
}

// Each map's calls wait until all of them have started: they meet only
// when the pool woke a thread for each, however many of its threads sleep.
TEST(Executor, AMapWakesAThreadForEachCallThePoolCanRunAtOnce) {
  const Executor pool = *Executor::multi_thread(6, "skarvel-t-");
  // The same pool serves all four rounds, so its threads have gone idle again between them, and
  // each round has to wake enough of them.
  for (int calls : {1, 2, 5, 6}) {
    std::atomic<int> started{0};
    const std::function<Result<int>(const int&)> meet = [&](const int&) -> Result<int> {
      ++started;
      // The deadline turns a missing wake-up into a 0 in the result instead of a test that hangs.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (started.load() < calls && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      return started.load() >= calls ? 1 : 0;
    };
    // Only the number of arguments matters, one call for each; their values are ignored.
    Result<std::vector<int>> met = pool.map(meet, std::vector<int>(static_cast<size_t>(calls)));
    ASSERT_TRUE(met.ok());
    EXPECT_EQ(*met, std::vector<int>(static_cast<size_t>(calls), 1)) << calls << " calls";
  }
}

TEST(Executor, CallsRunOnTheCallersThreadOrOnlyOnPoolThreads) {
  const auto caller = std::this_thread::get_id();
  const std::function<Result<bool>(const int&)> on_caller = [&](const int&) -> Result<bool> {
    return std::this_thread::get_id() == caller;
  };
  Result<std::vector<bool>> single = Executor::single_thread().map(on_caller, std::vector<int>{1, 2, 3});
  ASSERT_TRUE(single.ok());
  EXPECT_EQ(*single, (std::vector<bool>{true, true, true}));
  Result<std::vector<bool>> pooled = Executor::multi_thread(2, "skarvel-t-")->map(on_caller, std::vector<int>{1, 2, 3});
  ASSERT_TRUE(pooled.ok());
  // The caller waits and never takes a call itself, even with three calls for two threads.
  EXPECT_EQ(*pooled, (std::vector<bool>{false, false, false}));
}

TEST(Executor, AnErrorStopsTheSingleThreadButEveryPoolCallRuns) {
  for (bool pooled : {false, true}) {
    const Executor e = pooled ? *Executor::multi_thread(3, "skarvel-t-") : Executor::single_thread();
    std::atomic<int> calls{0};
    const std::function<Result<int>(const int&)> f = [&](const int& x) -> Result<int> {
      ++calls;
      if (x == 2) return SkarvelError::invalid_argument("two");
      return x;
    };
    Result<std::vector<int>> r = e.map(f, std::vector<int>{1, 2, 3});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), SkarvelError::Kind::InvalidArgument);
    EXPECT_EQ(r.error().message(), "two");
    // The single thread runs 1 and 2, stops at the error and never reaches 3. The pool runs all
    // three, so a caller must not count on an early error to keep later calls from having effects.
    EXPECT_EQ(calls.load(), pooled ? 3 : 2);
  }
}

TEST(Executor, AnExceptionInAPoolCallIsThrownInTheCallerOnceAllCallsEnded) {
  const Executor pool = *Executor::multi_thread(2, "skarvel-t-");
  std::atomic<int> finished{0};
  const std::function<Result<int>(const int&)> f = [&](const int& x) -> Result<int> {
    if (x == 0) throw std::runtime_error("boom");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ++finished;
    return x;
  };
  EXPECT_THROW((void)pool.map(f, std::vector<int>{0, 1, 2, 3}), std::runtime_error);
  // Reads 3 straight after the throw. The calls use the caller's locals by reference, so an
  // exception raised before the last of them ended would leave them working on destroyed objects.
  EXPECT_EQ(finished.load(), 3);
  // The pool goes on serving.
  Result<std::vector<int>> again = pool.map(square(), std::vector<int>{3});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, std::vector<int>{9});
}

TEST(Executor, AMapInsideAPoolCallOfAOneThreadPoolDoesNotDeadlock) {
  const Executor pool = *Executor::multi_thread(1, "skarvel-t-");
  const std::function<Result<int>(const int&)> outer = [&](const int& x) -> Result<int> {
    // The outer call occupies the pool's only thread. If the inner calls were queued and waited
    // for, nobody would be left to run them, so they have to run on this very thread.
    Result<std::vector<int>> inner = pool.map(square(), std::vector<int>{x, x + 1});
    if (!inner.ok()) return std::move(inner).error();
    return (*inner)[0] + (*inner)[1];
  };
  Result<std::vector<int>> r = pool.map(outer, std::vector<int>{1, 2});
  ASSERT_TRUE(r.ok());
  // Argument 1 squares 1 and 2 and gives 5, argument 2 squares 2 and 3 and gives 13.
  EXPECT_EQ(*r, (std::vector<int>{1 + 4, 4 + 9}));
}

TEST(Executor, SeveralCallersShareOnePool) {
  const Executor pool = *Executor::multi_thread(3, "skarvel-t-");
  std::vector<std::thread> callers;
  std::atomic<int> good{0};
  for (int c = 0; c < 4; ++c)
    callers.emplace_back([&, c] {
      std::vector<int> args;
      // Each caller has its own range, 0 to 19, 100 to 119 and so on, so a result handed to the
      // wrong map would show up. The largest square, 319 * 319 = 101761, fits an int.
      for (int i = 0; i < 20; ++i) args.push_back(c * 100 + i);
      Result<std::vector<int>> r = pool.map(square(), args);
      bool ok = r.ok() && r->size() == args.size();
      // A failed or short result stops the loop before its first step, so no missing element is
      // read.
      for (size_t i = 0; ok && i < args.size(); ++i) ok = (*r)[i] == args[i] * args[i];
      if (ok) ++good;
    });
  // The threads use the pool and the counter by reference, so they must end before the total is
  // read and the locals go away.
  for (auto& t : callers) t.join();
  EXPECT_EQ(good.load(), 4);
}

}  // namespace
}  // namespace skarvel
