// Shared counts: identical COUNTs running at once make one count, a slow
// count is kept for five minutes and a quick one not, errors and cancelled
// fillers pass the right to fill on, and a table full of live entries only
// stops the new request from sharing. Counts here are stand-ins run on the
// blocking pool, on a real run time, under a clock the test moves.
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "filter/filter.h"
#include "json/json.h"
#include "relay/counters.h"
#include "relay/counts/share.h"
#include "relay/counts/shared_counts.h"
#include "runtime/async.h"

namespace kavro {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Filter filter(std::string_view json_text) {
  auto v = json::parse(json_text);
  EXPECT_TRUE(v) << json_text;
  auto f = Filter::parse(*v, {}, 20000);
  EXPECT_TRUE(f) << json_text;
  return f ? std::move(f).value() : Filter{};
}

// A clock that only moves when told, shared by the table and the stand-in counts.
struct FakeClock {
  std::shared_ptr<std::atomic<int64_t>> ms = std::make_shared<std::atomic<int64_t>>(0);
  Clock::time_point now() const { return Clock::time_point(std::chrono::milliseconds(ms->load())); }
  void advance(std::chrono::milliseconds d) const { ms->fetch_add(d.count()); }
};

// A stand-in count on the blocking pool: runs until released (or its token
// fires), then moves the clock by `takes` and gives the result it was set to.
struct Gate {
  std::atomic<int> calls{0};
  std::atomic<int> running{0};
  std::atomic<bool> open{false};
  std::chrono::milliseconds takes{0};
  std::optional<Error> fails;
  uint64_t value = 42;
};

class CountTable : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = Runtime::build();
    ASSERT_TRUE(rt.ok());
    rt_ = std::move(rt).value();
    table_ = std::make_unique<SharedCounts>([c = clock_] { return c.now(); });
  }
  void TearDown() override { rt_.reset(); }

  CountRun stand_in(std::shared_ptr<Gate> gate, CancelToken token) {
    return [this, gate, token]() -> Awaitable<Result<CountResult>> {
      gate->calls++;
      gate->running++;
      auto body = [gate, token, clock = clock_]() -> Result<CountResult> {
        while (!gate->open.load() && !token.is_cancelled()) std::this_thread::sleep_for(1ms);
        gate->running--;
        if (token.is_cancelled()) return Cancelled::into_error();
        clock.advance(gate->takes);
        if (gate->fails) return *gate->fails;
        return CountResult{gate->value, std::nullopt};
      };
      auto r = co_await run_blocking(*rt_, std::move(body));
      co_return r ? std::move(*r) : Result<CountResult>(Error("the stand-in threw"));
    };
  }

  // One COUNT on its way (co_spawn's future needs a default-constructible value).
  struct Pending {
    std::future<std::optional<Result<CountResult>>> f;
    Result<CountResult> get() { return std::move(*f.get()); }
    std::future_status wait_for(std::chrono::milliseconds d) { return f.wait_for(d); }
  };

  // Starts one COUNT of `filters` on a strand of its own.
  Pending start(std::vector<Filter> filters, std::shared_ptr<Gate> gate,
                                         CancelToken token = CancelToken()) {
    CountRun run = stand_in(gate, token);
    auto task = [](SharedCounts& table, std::vector<Filter> fs, CancelToken t,
                   CountRun count) -> Awaitable<std::optional<Result<CountResult>>> {
      co_return co_await count_with_sharing(table, fs, t, std::move(count));
    };
    return {asio::co_spawn(make_strand(*rt_), task(*table_, std::move(filters), token, std::move(run)),
                          asio::use_future)};
  }

  static void wait_for(const std::function<bool()>& cond) {
    const auto deadline = Clock::now() + 10s;
    while (!cond()) {
      ASSERT_LT(Clock::now(), deadline) << "waited 10 s";
      std::this_thread::sleep_for(1ms);
    }
  }

  static uint64_t shared() { return relay_counters().counts_shared.load(); }

  FakeClock clock_;
  std::unique_ptr<Runtime> rt_;
  std::unique_ptr<SharedCounts> table_;
};

const std::vector<Filter> kinds1() { return {filter(R"({"kinds":[1]})")}; }

TEST(CountSharingKey, EveryFieldOfEveryFilterInOrderTellsListsApart) {
  const std::vector<std::string> lists[] = {
      {R"({"kinds":[1]})"},
      {R"({"kinds":[1],"limit":5})"},
      {R"({"kinds":[1],"limit":6})"},
      {R"({"kinds":[1],"since":5})"},
      {R"({"kinds":[1],"until":5})"},
      {R"({"kinds":[1,2]})"},
      {R"({"kinds":[1],"#e":["aa"]})"},
      {R"({"kinds":[1],"#t":["aa"]})"},
      {R"({"kinds":[1],"#t":["aa","bb"]})"},
      // The first tag value (the registers' offset) is part of it.
      {R"({"kinds":[1],"#t":["bb","aa"]})"},
      {R"({"kinds":[1],"search":"pow:8"})"},
      {R"({"authors":[")" + std::string(64, 'a') + R"("]})"},
      {R"({"ids":[")" + std::string(64, 'a') + R"("]})"},
      {R"({"kinds":[1]})", R"({"kinds":[2]})"},
      {R"({"kinds":[2]})", R"({"kinds":[1]})"},
      {R"({"kinds":[1]})", R"({"kinds":[1]})"},
      {},
  };
  std::vector<CountKey> keys;
  for (const auto& list : lists) {
    std::vector<Filter> fs;
    for (const auto& t : list) fs.push_back(filter(t));
    keys.push_back(count_sharing_key(fs));
  }
  for (size_t i = 0; i < keys.size(); ++i)
    for (size_t j = i + 1; j < keys.size(); ++j) EXPECT_NE(keys[i], keys[j]) << i << " and " << j;
  // Equal lists, however they were written, share.
  const std::vector<Filter> a = {filter(R"({"kinds":[2,1],"#t":["aa","bb","aa"]})")};
  const std::vector<Filter> b = {filter(R"({"#t":["aa","bb"],"kinds":[1,2]})")};
  EXPECT_EQ(count_sharing_key(a), count_sharing_key(b));
}

TEST_F(CountTable, TwoIdenticalCountsAtOnceRunOneCount) {
  auto gate = std::make_shared<Gate>();
  const uint64_t before = shared();
  auto first = start(kinds1(), gate);
  wait_for([&] { return gate->running.load() == 1; });
  auto second = start(kinds1(), gate);
  // A different list does not wait for it.
  auto other_gate = std::make_shared<Gate>();
  other_gate->open = true;
  other_gate->value = 9;
  auto other = start({filter(R"({"kinds":[1],"limit":3})")}, other_gate);
  auto o = other.get();
  ASSERT_TRUE(o);
  EXPECT_EQ(o->count, 9u);
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
  gate->open = true;
  auto a = first.get(), b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->count, 42u);
  EXPECT_EQ(b->count, 42u);
  EXPECT_EQ(gate->calls.load(), 1);
  EXPECT_EQ(shared(), before + 1);
  // Quick: nothing kept, the next one counts again.
  EXPECT_EQ(table_->size(), 0u);
  ASSERT_TRUE(start(kinds1(), gate).get());
  EXPECT_EQ(gate->calls.load(), 2);
  EXPECT_EQ(shared(), before + 1);
}

TEST_F(CountTable, ASlowCountIsReusedForFiveMinutesAndAQuickOneNot) {
  auto gate = std::make_shared<Gate>();
  gate->open = true;
  gate->takes = 1000ms;
  const uint64_t before = shared();
  ASSERT_TRUE(start(kinds1(), gate).get());
  EXPECT_EQ(table_->size(), 1u);
  clock_.advance(299s);
  auto kept = start(kinds1(), gate).get();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->count, 42u);
  EXPECT_EQ(gate->calls.load(), 1);
  EXPECT_EQ(shared(), before + 1);
  // At 300 s the entry is stale: counted again (and kept again, being slow).
  clock_.advance(1s);  // 300 s after the first count ended
  gate->value = 43;
  auto again = start(kinds1(), gate).get();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->count, 43u);
  EXPECT_EQ(gate->calls.load(), 2);
  EXPECT_EQ(shared(), before + 1);

  // 999 ms is quick: no entry stays.
  auto quick = std::make_shared<Gate>();
  quick->open = true;
  quick->takes = 999ms;
  const std::vector<Filter> other = {filter(R"({"kinds":[7]})")};
  ASSERT_TRUE(start(other, quick).get());
  ASSERT_TRUE(start(other, quick).get());
  EXPECT_EQ(quick->calls.load(), 2);
  EXPECT_EQ(table_->size(), 1u);
}

TEST_F(CountTable, CountsWithIdsAreNeverShared) {
  auto gate = std::make_shared<Gate>();
  gate->takes = 2000ms;
  const std::vector<Filter> ids = {filter(R"({"kinds":[1]})"),
                                   filter(R"({"ids":[")" + std::string(64, 'a') + R"("]})")};
  const uint64_t before = shared();
  auto a = start(ids, gate);
  auto b = start(ids, gate);
  wait_for([&] { return gate->running.load() == 2; });
  gate->open = true;
  ASSERT_TRUE(a.get() && b.get());
  EXPECT_EQ(gate->calls.load(), 2);
  EXPECT_EQ(table_->size(), 0u);
  EXPECT_EQ(shared(), before);
}

TEST_F(CountTable, AFailedCountIsNotKeptAndTheNextWaiterCountsItself) {
  for (const Error& e : {TooExpensive::into_error(), Error("disk on fire")}) {
    SCOPED_TRACE(e.message());
    auto gate = std::make_shared<Gate>();
    gate->fails = e;
    auto first = start(kinds1(), gate);
    wait_for([&] { return gate->running.load() == 1; });
    auto second = start(kinds1(), gate);
    EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
    gate->open = true;
    auto a = first.get();
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().kind(), e.kind());
    auto b = second.get();
    ASSERT_FALSE(b);
    EXPECT_EQ(gate->calls.load(), 2);
    EXPECT_EQ(table_->size(), 0u);
  }
}

TEST_F(CountTable, ACancelledFillerPassesTheRightToFillToTheNextWaiter) {
  auto gate = std::make_shared<Gate>();
  // Slow enough to be kept: a third COUNT that comes only after the second
  // has filled (a loaded machine) then reads the kept count instead of
  // making a third one.
  gate->takes = std::chrono::seconds(1);
  CancelToken first_token;
  const uint64_t before = shared();
  auto first = start(kinds1(), gate, first_token);
  wait_for([&] { return gate->running.load() == 1; });
  auto second = start(kinds1(), gate);
  auto third = start(kinds1(), gate);
  first_token.cancel();
  auto a = first.get();
  ASSERT_FALSE(a);
  EXPECT_TRUE(Cancelled::is(a.error()));
  wait_for([&] { return gate->calls.load() == 2; });
  gate->open = true;
  auto b = second.get(), c = third.get();
  ASSERT_TRUE(b && c);
  EXPECT_EQ(b->count, 42u);
  EXPECT_EQ(c->count, 42u);
  EXPECT_EQ(gate->calls.load(), 2);
  EXPECT_EQ(shared(), before + 1);
}

TEST_F(CountTable, AWaiterWhoseTokenFiresLeavesWithoutCounting) {
  auto gate = std::make_shared<Gate>();
  auto first = start(kinds1(), gate);
  wait_for([&] { return gate->running.load() == 1; });
  CancelToken t;
  auto second = start(kinds1(), gate, t);
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
  t.cancel();
  auto b = second.get();
  ASSERT_FALSE(b);
  EXPECT_TRUE(Cancelled::is(b.error()));
  gate->open = true;
  ASSERT_TRUE(first.get());
  EXPECT_EQ(gate->calls.load(), 1);
  // Already cancelled: not even a wait.
  CancelToken gone;
  gone.cancel();
  auto late = start({filter(R"({"kinds":[3]})")}, gate, gone).get();
  ASSERT_FALSE(late);
  EXPECT_TRUE(Cancelled::is(late.error()));
  EXPECT_EQ(gate->calls.load(), 1);
}

// Entries as a slow count leaves them: filled, kept for five minutes.
void fill_live(SharedCounts& table, size_t n, size_t first = 1000) {
  for (size_t i = first; i < first + n; ++i) {
    CountKey k{};
    std::memcpy(k.data(), &i, sizeof i);
    auto e = table.entry_for(k);
    ASSERT_TRUE(e);
    e->keep_until_once(table.now() + SharedCounts::kKeptFor);
    e->fill(CountResult{i, std::nullopt});
  }
}

TEST_F(CountTable, AFullTableOfLiveEntriesOnlyStopsTheNewRequestFromSharing) {
  auto gate = std::make_shared<Gate>();
  gate->open = true;
  gate->takes = 2000ms;
  ASSERT_TRUE(start(kinds1(), gate).get());  // kept
  fill_live(*table_, SharedCounts::kMaxEntries - 1);
  ASSERT_EQ(table_->size(), SharedCounts::kMaxEntries);

  const uint64_t before = shared();
  const std::vector<Filter> fresh = {filter(R"({"kinds":[5]})")};
  auto r = start(fresh, gate).get();
  ASSERT_TRUE(r);
  EXPECT_EQ(gate->calls.load(), 2);
  EXPECT_EQ(table_->size(), SharedCounts::kMaxEntries);
  ASSERT_TRUE(start(fresh, gate).get());
  EXPECT_EQ(gate->calls.load(), 3);
  // The kept one still answers.
  ASSERT_TRUE(start(kinds1(), gate).get());
  EXPECT_EQ(gate->calls.load(), 3);
  EXPECT_EQ(shared(), before + 1);

  // Once the live entries went stale, the sweep makes room again.
  clock_.advance(301s);
  ASSERT_TRUE(start(fresh, gate).get());
  EXPECT_EQ(gate->calls.load(), 4);
  EXPECT_EQ(table_->size(), 1u);
}

TEST_F(CountTable, ACancelledFillersEntryStaysUntilTheNextRequestOrTheSweep) {
  auto gate = std::make_shared<Gate>();
  CancelToken t;
  auto first = start(kinds1(), gate, t);
  wait_for([&] { return gate->running.load() == 1; });
  t.cancel();
  ASSERT_FALSE(first.get());
  EXPECT_EQ(table_->size(), 1u);
  // The next identical COUNT finds the empty entry and counts.
  gate->open = true;
  gate->takes = 1500ms;
  ASSERT_TRUE(start(kinds1(), gate).get());
  EXPECT_EQ(gate->calls.load(), 2);
  EXPECT_EQ(table_->size(), 1u);  // now kept

  // An abandoned entry among 4096: swept, so a new request shares again.
  auto g2 = std::make_shared<Gate>();
  CancelToken t2;
  const std::vector<Filter> abandoned = {filter(R"({"kinds":[6]})")};
  auto f2 = start(abandoned, g2, t2);
  wait_for([&] { return g2->running.load() == 1; });
  t2.cancel();
  ASSERT_FALSE(f2.get());
  fill_live(*table_, SharedCounts::kMaxEntries - 2);
  ASSERT_EQ(table_->size(), SharedCounts::kMaxEntries);
  auto g3 = std::make_shared<Gate>();
  g3->open = true;
  g3->takes = 1000ms;
  const std::vector<Filter> fresh = {filter(R"({"kinds":[8]})")};
  ASSERT_TRUE(start(fresh, g3).get());
  EXPECT_EQ(table_->size(), SharedCounts::kMaxEntries);  // the abandoned one made room
  const uint64_t before = shared();
  ASSERT_TRUE(start(fresh, g3).get());
  EXPECT_EQ(g3->calls.load(), 1);
  EXPECT_EQ(shared(), before + 1);
}

// Many requests at once on many strands: one count per burst, every one
// answered with its value.
TEST_F(CountTable, ManyConcurrentIdenticalCountsShareOneCount) {
  auto gate = std::make_shared<Gate>();
  const uint64_t before = shared();
  std::vector<Pending> all;
  all.push_back(start(kinds1(), gate));
  wait_for([&] { return gate->running.load() == 1; });
  for (int i = 0; i < 49; ++i) all.push_back(start(kinds1(), gate));
  std::this_thread::sleep_for(20ms);
  gate->open = true;
  for (auto& f : all) {
    auto r = f.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->count, 42u);
  }
  // Requests that arrived after the quick count ended counted again.
  EXPECT_EQ(shared() - before + static_cast<uint64_t>(gate->calls.load()), 50u);
  EXPECT_LE(gate->calls.load(), 50);
  EXPECT_GE(shared() - before, 1u);
}

}  // namespace
}  // namespace kavro
