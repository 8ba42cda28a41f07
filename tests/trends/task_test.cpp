// The trends task on a test clock with the real writer: a round's two label
// events as stored, the schedule (at once, late rounds laying the next ticks
// out from themselves, never overlapping), a period too long for the clock,
// a stop while a round runs, and the failures a round logs and goes on past.
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <atomic>
#include <stdexcept>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "base/endian.h"
#include "base/text.h"
#include "base/unix_now.h"
#include "log/log.h"
#include "query/query.h"
#include "store/store.h"
#include "support/block_on.h"
#include "support/events.h"
#include "support/fake_clock.h"
#include "support/manual_clock.h"
#include "support/query_oracle.h"
#include "support/scratch_dir.h"
#include "support/serving_writer.h"
#include "support/stdout_tap.h"
#include "support/test_store.h"
#include "trends/task.h"

namespace kavro {
namespace {

using namespace std::chrono_literals;

class TrendsTaskTest : public ::testing::Test {
 protected:
  const uint32_t now = unix_now();
  ScratchDir dir;
  std::shared_ptr<Store> store = open_test_store(dir.path());
  std::unique_ptr<Runtime> rt = test::make_runtime();
  WriterJoin join;
  std::optional<Writer> writer;
  Keypair key = Keypair::generate();
  std::atomic<int> rounds{0};
  std::atomic<int> in_round{0};
  std::atomic<bool> overlapped{false};
  std::function<void(int round)> during_round;  // on the blocking pool
  std::optional<Txn> hit_txn;
  std::vector<StoredMatch> hits;  // what the ranked search gives, from hit_txn

  // The stored note gets an engagement of `thousandths` and is a hit of the
  // ranked search, read in one snapshot taken at the first call.
  void trending(const Bytes& note, uint64_t seq, int64_t thousandths) {
    std::string score(87, '\0');
    store_le(score.data(), static_cast<uint64_t>(thousandths), 8);
    Txn w = must(store->envs->begin_write());
    must(w.put(store->tables.scores, std::string_view(reinterpret_cast<const char*>(view_of(note).id()), 32), score));
    must(Txn::commit(std::move(w)));
    if (!hit_txn) hit_txn = must(store->begin_read());
    hits.push_back({seq, *must(store->live_record(*hit_txn, seq))});
  }

  void TearDown() override {
    if (writer) Writer::stop(*writer, join);
  }
  void start_writer() { writer.emplace(test::start_serving_writer(store, join)); }

  TrendsTask task(std::shared_ptr<Clock> clock, uint64_t interval = 900) {
    TrendsTask t;
    t.rt = rt.get();
    t.store = store;
    t.writer = *writer;
    t.key = key;
    t.url = "wss://relay.example/";
    t.interval_seconds = interval;
    t.expiration_seconds = 691200;
    t.clock = std::move(clock);
    t.ranked = [this](const Store&, Txn&, const Filter&, uint64_t, uint32_t, const CancelToken&)
        -> Result<std::vector<StoredMatch>> {
      if (in_round.fetch_add(1) != 0) overlapped = true;
      const int n = ++rounds;
      if (during_round) during_round(n);
      in_round.fetch_sub(1);
      return hits;
    };
    return t;
  }
  // The label events stored, each as its event.
  std::vector<Event> labels() {
    Txn txn = must(store->begin_read());
    std::vector<Event> out;
    for (const StoredMatch& m : must(run_filter_query(*store, txn, filter_from_json(R"({"kinds":[1985]})"), 10,
                                                      CancelToken())))
      out.push_back(*Record::to_event(m.record));
    return out;
  }
};

TEST_F(TrendsTaskTest, ARoundStoresTheHashtagAndNoteLabelsThroughTheWriter) {
  Author a, b;
  const std::vector<Bytes> notes = {make_record(a, 1, now - 100, {{"t", "Nostr"}}),
                                    make_record(b, 1, now - 200, {{"t", "nostr"}, {"t", "zaps"}})};
  const std::vector<uint64_t> seqs = store_records(*store, notes, now);
  trending(notes[0], seqs[0], 2500);
  start_writer();

  auto clock = std::make_shared<testing::FakeClock>(now);
  TrendsTask t = task(clock);
  const CancelToken stop = t.stop;
  // One round, then the stop at the first wait.
  clock->on_sleep([stop] { stop.cancel(); });
  test::block_on(*rt, [&]() -> Awaitable<void> { co_await run_trends(std::move(t)); });
  EXPECT_EQ(rounds.load(), 1);

  std::vector<Event> got = labels();
  ASSERT_EQ(got.size(), 2u);
  std::sort(got.begin(), got.end(), [](const Event& x, const Event& y) { return x.tags[1][1] > y.tags[1][1]; });
  const std::string expiration = std::to_string(now + 691200);
  EXPECT_EQ(got[0].tags, (TagList{{"L", "pub.kavro.trends"},
                                  {"l", "#t", "pub.kavro.trends"},
                                  {"t", "nostr", "", "2", "2"},
                                  {"t", "zaps", "", "1", "1"},
                                  {"expiration", expiration}}));
  EXPECT_EQ(got[1].tags, (TagList{{"L", "pub.kavro.trends"},
                                  {"l", "#e", "pub.kavro.trends"},
                                  {"e", to_hex(view_of(notes[0]).id(), 32), "wss://relay.example/", "3", "0"},
                                  {"expiration", expiration}}));
  for (const Event& e : got) {
    EXPECT_TRUE(e.check()) << e.to_json();
    EXPECT_EQ(e.pubkey, to_hex(key.pubkey()));
    EXPECT_EQ(e.created_at, now);
  }
}

TEST_F(TrendsTaskTest, TheFirstRoundRunsAtOnceAndALateOneLaysTheNextTicksOutFromItself) {
  start_writer();
  auto clock = std::make_shared<testing::FakeClock>(now);
  TrendsTask t = task(clock);
  const CancelToken stop = t.stop;
  during_round = [&](int n) {
    if (n == 1) {
      EXPECT_TRUE(clock->sleeps().empty()) << "the first round waits for nothing";
      clock->advance(1000s);  // longer than the period
    }
  };
  clock->on_sleep([&] {
    if (clock->sleeps().size() == 2) stop.cancel();
  });
  test::block_on(*rt, [&]() -> Awaitable<void> { co_await run_trends(std::move(t)); });
  // Round 2 at once, late; then a full period after it, not 800 s to catch up.
  EXPECT_EQ(rounds.load(), 3);
  EXPECT_EQ(clock->sleeps(), (std::vector<std::chrono::milliseconds>{900s, 900s}));
  EXPECT_FALSE(overlapped);
  EXPECT_TRUE(labels().empty());
}

TEST_F(TrendsTaskTest, AnIntervalBeyondTheClocksRangeWaitsRatherThanFiringInALoop) {
  EXPECT_EQ(trends_period(900), 900000ms);
  const std::chrono::milliseconds longest = trends_period(UINT64_MAX);
  EXPECT_GT(longest, std::chrono::milliseconds(std::chrono::hours(24 * 365 * 100)));
  EXPECT_EQ(trends_period(uint64_t(longest.count() / 1000) + 1), longest);

  start_writer();
  auto clock = std::make_shared<testing::ManualClock>(now);
  std::optional<TrendsHandle> handle = spawn_trends(task(clock, UINT64_MAX));
  ASSERT_TRUE(handle);
  for (int i = 0; i < 5000 && clock->sleepers() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(clock->sleepers(), 1u);
  clock->advance(std::chrono::hours(24 * 365 * 10));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rounds.load(), 1);
  test::block_on(*rt, [&]() -> Awaitable<void> { co_await handle->stop(); });
  EXPECT_EQ(rounds.load(), 1);

  // An interval of 0 starts nothing.
  EXPECT_FALSE(spawn_trends(task(clock, 0)));
}

TEST_F(TrendsTaskTest, AStopDuringARoundEndsItAtItsNextStepAndIsAwaited) {
  Author a;
  store_records(*store, {make_record(a, 1, now - 100, {{"t", "nostr"}})}, now);
  start_writer();
  auto clock = std::make_shared<testing::ManualClock>(now);
  TrendsTask t = task(clock);
  const CancelToken stop = t.stop;
  std::atomic<bool> entered{false};
  during_round = [&](int) {
    entered = true;
    while (!stop.is_cancelled()) std::this_thread::sleep_for(1ms);
  };
  std::optional<TrendsHandle> handle = spawn_trends(std::move(t));
  for (int i = 0; i < 5000 && !entered; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(entered);
  test::block_on(*rt, [&]() -> Awaitable<void> { co_await handle->stop(); });
  // Ended before it published the hashtag label it had counted.
  EXPECT_EQ(in_round.load(), 0);
  EXPECT_EQ(rounds.load(), 1);
  EXPECT_TRUE(labels().empty());
}


TEST_F(TrendsTaskTest, AFailedRoundIsLoggedAndTheNextOneRunsAndAFailedLabelLeavesTheNextToBePublished) {
  Author a;
  const std::vector<Bytes> notes = {make_record(a, 1, now - 100, {{"t", "nostr"}})};
  const std::vector<uint64_t> seqs = store_records(*store, notes, now);
  trending(notes[0], seqs[0], 5000);
  start_writer();
  ASSERT_TRUE(log::setup("kavro_relay::trends=debug", false));
  test::StdoutTap tap;
  auto clock = std::make_shared<testing::FakeClock>(now);
  TrendsTask t = task(clock);
  t.ranked = [&, inner = t.ranked](const Store& st, Txn& txn, const Filter& f, uint64_t limit, uint32_t at,
                                   const CancelToken& token) -> Result<std::vector<StoredMatch>> {
    auto got = inner(st, txn, f, limit, at, token);
    if (rounds == 1) throw std::runtime_error("a broken search");
    if (rounds == 2) return Error("the ranked search broke", Error("an index"));
    return got;
  };
  const CancelToken stop = t.stop;
  clock->on_sleep([&] {
    // The writer goes before the third round publishes.
    if (clock->sleeps().size() == 2) Writer::stop(*writer, join), writer.reset();
    if (clock->sleeps().size() == 3) stop.cancel();
  });
  test::block_on(*rt, [&]() -> Awaitable<void> { co_await run_trends(std::move(t)); });
  EXPECT_EQ(rounds.load(), 3);
  tap.restore();
  const std::string out = tap.text();
  EXPECT_EQ(tap.count("ERROR kavro_relay::trends: finding trends panicked: "), 1u) << out;
  EXPECT_EQ(tap.count("ERROR kavro_relay::trends: finding trends failed: the ranked search broke: an index"), 1u)
      << out;
  // Both labels were tried, each failing on its own.
  EXPECT_EQ(tap.count("ERROR kavro_relay::trends: publishing a trend label failed: "), 2u) << out;
  // Only the round that got as far as publishing says how long it took.
  EXPECT_EQ(tap.count("DEBUG kavro_relay::trends: labeled trends in "), 1u) << out;
  EXPECT_TRUE(labels().empty());
}

}  // namespace
}  // namespace kavro
