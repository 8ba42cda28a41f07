#include "landing/stats.h"

#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "json/json.h"
#include "landing/stats_poll.h"
#include "relay/counters.h"
#include "runtime/asio.h"
#include "store/store.h"
#include "support/events.h"
#include "support/store_fixture.h"

namespace kavro {
namespace {

using namespace std::chrono_literals;
using Instant = std::chrono::steady_clock::time_point;

// A store with a few events, counters of its own and a clock the test moves.
class StatsTest : public StoreTest {
 protected:
  RelayCounters counters;
  Instant now = Instant() + 1000h;
  StatsCache cache{counters, [this] { return now; }};

  void SetUp() override {
    cache.mark_start();
    put({quick_record(alice, 1, 1000), quick_record(bob, 1, 1001), quick_record(carol, 7, 1002)});
  }

  std::string poll() { return must(read_stats(*store, cache)); }

  // `n` REQs that took `each` in all.
  void answered(uint64_t n, std::chrono::microseconds each) {
    for (uint64_t i = 0; i < n; ++i) counters.reqs.add(each);
  }
  void counted(uint64_t n, std::chrono::microseconds each) {
    for (uint64_t i = 0; i < n; ++i) counters.counts.add(each);
  }

  static double answer_ms(const std::string& text) {
    auto v = must(json::parse(text));
    for (const auto& m : v.as_object())
      if (m.key == "answer_ms") return m.value.as_number().d;
    ADD_FAILURE() << "no answer_ms in " << text;
    return -1;
  }
};

TEST_F(StatsTest, FirstPollIsTheWholeDocumentInOrder) {
  EXPECT_EQ(poll(), "{\"events\":3,\"connections\":0,\"answer_ms\":0.0,\"requests\":0,\"uptime_secs\":0}");
}

TEST_F(StatsTest, FirstPollAveragesEveryQueryAnsweredSoFar) {
  answered(3, 2000us);   // 6 ms
  counted(1, 10000us);  // 10 ms
  counters.connections = 5;
  now += 3725s + 900ms;
  EXPECT_EQ(poll(), "{\"events\":3,\"connections\":5,\"answer_ms\":4.0,\"requests\":4,\"uptime_secs\":3725}");
}

TEST_F(StatsTest, PollsWithinASecondGiveTheSameBytes) {
  const std::string first = poll();
  put({quick_record(alice, 1, 2000)});
  answered(10, 1000us);
  counters.connections = 9;
  now += 999ms;
  EXPECT_EQ(poll(), first);
  ASSERT_NE(cache.fresh(), nullptr);
  EXPECT_EQ(*cache.fresh(), first);
  // A clock that reads earlier than the rendering still reuses it.
  now -= 5s;
  EXPECT_EQ(poll(), first);
  now += 5s + 1ms;
  EXPECT_EQ(cache.fresh(), nullptr);
  EXPECT_EQ(poll(), "{\"events\":4,\"connections\":9,\"answer_ms\":1.0,\"requests\":10,\"uptime_secs\":1}");
}

TEST_F(StatsTest, TheAverageCoversTheQueriesSinceTheOlderSnapshot) {
  answered(10, 10000us);  // 10 ms each
  poll();                 // the first snapshot: 10 queries
  now += 30s;
  answered(10, 2000us);   // 2 ms each
  EXPECT_DOUBLE_EQ(answer_ms(poll()), 6.0);  // no older snapshot yet: the whole life
  now += 30s;
  // 60 s after the first: it becomes the older snapshot and only later queries count.
  EXPECT_DOUBLE_EQ(answer_ms(poll()), 2.0);
  now += 59s;
  answered(10, 5000us);
  EXPECT_DOUBLE_EQ(answer_ms(poll()), 3.5);  // still measured from the first snapshot
  now += 1s;
  // The window moves on to the snapshot of 60 s ago: the 5 ms queries.
  EXPECT_DOUBLE_EQ(answer_ms(poll()), 5.0);
  now += 60s;
  // Nothing answered since the window's start: the whole life again.
  EXPECT_DOUBLE_EQ(answer_ms(poll()), (100.0 + 20.0 + 50.0) / 30);
  now += 1s;
  counted(2, 1000us);
  EXPECT_DOUBLE_EQ(answer_ms(poll()), 1.0);
}

TEST_F(StatsTest, AConnectionsGaugeBelowZeroReadsZero) {
  counters.connections = -1;
  EXPECT_EQ(poll(), "{\"events\":3,\"connections\":0,\"answer_ms\":0.0,\"requests\":0,\"uptime_secs\":0}");
}

TEST_F(StatsTest, AFailedStoreReadErrsKeepsTheCacheAndRecovers) {
  const std::string first = poll();
  now += 2s;
  put({quick_record(alice, 1, 3000)});
  // Every reader slot taken: the store can't begin a read.
  std::vector<Txn> held;
  for (;;) {
    auto txn = store->begin_read();
    if (!txn) break;
    held.push_back(std::move(txn).value());
    ASSERT_LT(held.size(), 100000u);
  }
  auto failed = read_stats(*store, cache);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().one_line().find("MDB_READERS_FULL"), std::string::npos) << failed.error().one_line();
  EXPECT_EQ(cache.fresh(), nullptr);
  held.clear();
  EXPECT_EQ(poll(), "{\"events\":4,\"connections\":0,\"answer_ms\":0.0,\"requests\":0,\"uptime_secs\":2}");
}

TEST_F(StatsTest, StartIsFixedOnceAndTheFirstReadFixesIt) {
  RelayCounters other;
  Instant t = Instant() + 5h;
  StatsCache late(other, [&] { return t; });
  EXPECT_NE(must(read_stats(*store, late)).find("\"uptime_secs\":0}"), std::string::npos);
  t += 90s;
  late.mark_start();  // already fixed by the read
  EXPECT_NE(must(read_stats(*store, late)).find("\"uptime_secs\":90}"), std::string::npos);
  // A clock that reads earlier than the start gives 0.
  StatsCache back(other, [&] { return t; });
  back.mark_start();
  t -= 10s;
  EXPECT_NE(must(read_stats(*store, back)).find("\"uptime_secs\":0}"), std::string::npos);
}

// Many polls at once from request tasks: one store read, the same text for all,
// and a fresh text answered without the blocking pool.
TEST_F(StatsTest, PollsAtOnceShareOneRendering) {
  auto rt = must(Runtime::build());
  auto shared_cache = std::make_shared<StatsCache>(counters, [this] { return now; });
  std::atomic<int> calls{0};
  auto poll_task = [&]() -> Awaitable<std::string> {
    auto poll = poll_stats(*rt, store, shared_cache);
    auto r = co_await std::move(poll);
    ++calls;
    co_return r && *r ? std::move(*r).value() : std::string("failed");
  };
  std::vector<std::future<std::string>> polls;
  for (int i = 0; i < 300; ++i) polls.push_back(asio::co_spawn(make_strand(*rt), poll_task(), asio::use_future));
  std::set<std::string> texts;
  for (auto& f : polls) texts.insert(f.get());
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(*texts.begin(), "{\"events\":3,\"connections\":0,\"answer_ms\":0.0,\"requests\":0,\"uptime_secs\":0}");
  EXPECT_EQ(calls.load(), 300);
  EXPECT_EQ(shared_cache->renderings(), 1u);
  // The text now stands fresh in the slot: the store is not read, even when it can't be.
  std::vector<Txn> held;
  for (auto txn = store->begin_read(); txn; txn = store->begin_read()) held.push_back(std::move(txn).value());
  EXPECT_EQ(asio::co_spawn(make_strand(*rt), poll_task(), asio::use_future).get(), *texts.begin());
  now += 1s;
  EXPECT_EQ(asio::co_spawn(make_strand(*rt), poll_task(), asio::use_future).get(), "failed");
  held.clear();
  EXPECT_EQ(shared_cache->renderings(), 1u);
  asio::co_spawn(make_strand(*rt), poll_task(), asio::use_future).get();
  EXPECT_EQ(shared_cache->renderings(), 2u);
  rt->shutdown();
}

// The process's threads now.
long thread_count() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  return 0;
}

// While one poll reads the store, the others wait for their turn on their
// tasks: a crowd of stale polls adds no blocking-pool threads.
TEST_F(StatsTest, StalePollsWaitOnTheirTasksWhileOneReadsTheStore) {
  auto rt = must(Runtime::build());
  std::atomic<long> threads_during{0};
  std::atomic<bool> first{true};
  auto slow_cache = std::make_shared<StatsCache>(counters, [&] {
    // The first reading of the clock is the first rendering's, on the pool.
    if (first.exchange(false)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      threads_during = thread_count();
    }
    return now;
  });
  auto poll_task = [&]() -> Awaitable<bool> {
    auto poll = poll_stats(*rt, store, slow_cache);
    auto r = co_await std::move(poll);
    co_return r && *r;
  };
  const long before = thread_count();
  std::vector<std::future<bool>> polls;
  for (int i = 0; i < 200; ++i) polls.push_back(asio::co_spawn(make_strand(*rt), poll_task(), asio::use_future));
  for (auto& f : polls) EXPECT_TRUE(f.get());
  EXPECT_EQ(slow_cache->renderings(), 1u);
  // One pool thread for the reading poll, give or take the pool's own.
  EXPECT_LT(threads_during - before, 8) << "threads before " << before << ", during " << threads_during;
  rt->shutdown();
}

TEST(StatsNumber, IsTheShortestRoundTripTextWithAFractionOrExponent) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "0.0"},     {12.0, "12.0"},         {1.5, "1.5"},
      {0.1 + 0.2, "0.30000000000000004"},      {1e-5, "1e-05"},
      {1e21, "1e+21"},  {123456789.0, "123456789.0"}, {2.0 / 3.0, "0.6666666666666666"},
  };
  for (const auto& [v, text] : cases) {
    EXPECT_EQ(stats_number(v), text);
    auto parsed = json::parse(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(parsed->as_number().d, v) << text;
  }
}

}  // namespace
}  // namespace kavro
