// The ranked sorts' scores, rank kinds, ordering and routes; the threaded
// scoring with its snapshots and failures.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <stdexcept>

#include "base/fail_point.h"
#include "base/unix_now.h"
#include "filter/filter.h"
#include "memtable/memtable.h"
#include "rank/order.h"
#include "rank/rank_kind.h"
#include "rank/score.h"
#include "rank/sorts.h"
#include "store/store.h"
#include "support/events.h"
#include "support/query_oracle.h"
#include "support/rank_fixture.h"
#include "support/scratch_dir.h"
#include "support/seed.h"
#include "support/store_access.h"
#include "support/test_store.h"

namespace kavro {
namespace {


// Copied out of the record, so the id can serve as a key after the bytes are gone.
std::array<uint8_t, 32> id_of(const Bytes& rec) {
  std::array<uint8_t, 32> id;
  std::copy_n(view_of(rec).id(), 32, id.begin());
  return id;
}

// Where a profile's zap totals are kept: SHA-256("zaps received by " + pubkey).
std::array<uint8_t, 32> zaps_received_by(const std::array<uint8_t, 32>& pubkey) {
  // The hashed text is 17 characters and then the 32 raw bytes of the pubkey, not its hex, 49
  // bytes in all.
  std::string text = "zaps received by ";
  text.append(reinterpret_cast<const char*>(pubkey.data()), pubkey.size());
  std::array<uint8_t, 32> out;
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
  return out;
}

// Keeps the order of the hits, as the tests compare the ranking and not just which events were
// found.
std::vector<uint64_t> seqs_of(const std::vector<SearchHit>& hits) {
  std::vector<uint64_t> out;
  for (const SearchHit& h : hits) out.push_back(h.seq);
  return out;
}

// Changes the settings in place and rebuilds nothing, so the trust the tests see is what
// put_trust() wrote.
void turn_wot_on(Store& store) {
  WotParams p;
  p.seeds = {Pubkey{}};
  StoreTestAccess::settings(store).wot = p;
}

// Trust takes the place of top and hot when the filter asks for kind 0 alone and the web of trust
// is on. With another kind beside it, the events' own rank kind is used. Relevance and new fall
// back to top.
TEST(RankKinds, EachSortRanksByItsKindAndProfilesByTheirOwn) {
  struct Case {
    Sort sort;
    const char* kinds;  // JSON, or "" for none
    bool wot;
    RankKind want;
  };
  const Case cases[] = {
      {Sort::Top, "[0]", true, RankKind::trust},      {Sort::Top, "[0]", false, RankKind::top},
      {Sort::Hot, "[0]", true, RankKind::trust},      {Sort::Hot, "[0]", false, RankKind::hot},
      {Sort::Zaps, "[0]", false, RankKind::profile_zaps}, {Sort::Zaps, "[1]", true, RankKind::zaps},
      {Sort::Controversial, "[0]", true, RankKind::controversial},
      {Sort::Rising, "[0]", true, RankKind::rising},  {Sort::Top, "[0,1]", true, RankKind::top},
      {Sort::Hot, "[0,1]", true, RankKind::hot},      {Sort::Zaps, "[0,1]", true, RankKind::zaps},
      {Sort::Top, "", true, RankKind::top},           {Sort::Hot, "", true, RankKind::hot},
      {Sort::Relevance, "[0]", true, RankKind::top},  {Sort::New, "", false, RankKind::top},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("sort {} kinds {} wot {}", static_cast<int>(c.sort), c.kinds, c.wot));
    // An empty string stands for a filter that names no kinds, which must not be taken for one
    // that asks for profiles.
    const Filter f = filter_from_json(*c.kinds ? fmt::format(R"({{"kinds":{}}})", c.kinds) : "{}");
    EXPECT_EQ(rank_kind_of(c.sort, f, c.wot), c.want);
  }
  // Rising has no entries for profiles themselves, so they rank by their authors' events. That
  // holds just when no other kind is asked for.
  EXPECT_TRUE(ranks_profiles_by_authors(filter_from_json(R"({"kinds":[0]})"), RankKind::rising));
  EXPECT_FALSE(ranks_profiles_by_authors(filter_from_json(R"({"kinds":[0,1]})"), RankKind::rising));
}

TEST(ScoreKeys, KeysOrderAsTheirFloatsAndDecodeBack) {
  // Spans both signs, both zeros and sizes such as 1e-300, which a 32-bit float would round to
  // zero, so decoding shows that the key keeps the full double.
  const double values[] = {-1e300, -2.5, -0.0, 0.0, 1e-300, 0.5, 2.0, 1e300};
  for (size_t i = 0; i + 1 < std::size(values); ++i) {
    // Not strictly less, because -0.0 and 0.0 are equal as floats and their keys may be too.
    EXPECT_LE(score_key(values[i]), score_key(values[i + 1])) << values[i];
    EXPECT_EQ(score_of_key(score_key(values[i])), values[i]);
  }
}

TEST(RankingThreads, ScoreOnOneThreadBelow128CandidatesAndAtMostEight) {
  // One thread for each full 64 candidates, held between 1 and 8: 191 / 64 gives 2, 192 / 64 gives
  // 3, and 600 / 64 would give 9 but stays at 8.
  const std::pair<uint64_t, uint64_t> cases[] = {{0, 1},   {63, 1},  {64, 1},  {127, 1}, {128, 2},
                                                 {191, 2}, {192, 3}, {511, 7}, {512, 8}, {600, 8}, {100000, 8}};
  for (auto [n, t] : cases) EXPECT_EQ(ranking_threads(n), t) << n;
}

class ScoreEdges : public ::testing::Test {
 protected:
  ScratchDir dir;
  // Declared after the directory, so it is destroyed first and the database closes before its
  // files go.
  std::shared_ptr<Store> store = open_test_store(dir.path());
  Author alice;
  // Read once, so that the ages worked out in a test don't shift while it runs.
  uint32_t now = unix_now();

  // The records need not be stored: the score comes from the tables, looked up by the record's id
  // or pubkey. The clock is passed in as `at`, which makes the time-based kinds repeatable.
  uint64_t score(RankKind kind, const Bytes& rec, uint32_t at) {
    Txn txn = must(store->begin_read());
    const RecordView v = view_of(rec);
    return must(candidate_score(*store, txn, kind, v.id(), v.pubkey(), v.created_at(), at));
  }
};

TEST_F(ScoreEdges, EachKindScoresFromItsRecordAndNoEngagementScoresNothing) {
  const Bytes note = quick_record(alice.hex(), 1, now - 3600, {}, "note");
  // One second past a week of 604800 seconds, the smallest age at which rising gives nothing.
  const Bytes old = quick_record(alice.hex(), 1, now - 604801, {}, "old");
  const Bytes future = quick_record(alice.hex(), 1, now + 100, {}, "future");
  const Bytes bare = quick_record(alice.hex(), 1, now, {}, "no engagement");
  // Its score record is cut to 86 bytes below, too short to decode, and must score like a missing
  // one.
  const Bytes short_rec = quick_record(alice.hex(), 1, now, {}, "86 bytes");
  const Bytes profile = quick_record(alice.hex(), 0, now, {}, "{}");
  // The sums are in thousandths, so 7200 is an engagement of 7.2. The profile's zaps go under the
  // hash of its author's pubkey, not under the event's id.
  put_scores(*store, {{id_of(note), score_record(7200, 4, 9, 5000)},
                      {id_of(old), score_record(7200)},
                      {id_of(future), score_record(3600)},
                      {id_of(bare), score_record(0)},
                      {id_of(short_rec), score_record(5).substr(0, 86)},
                      {zaps_received_by(alice.pk()), score_record(0, 0, 0, 123)}});
  put_trust(*store, alice.pk(), 77);
  struct Case {
    const char* name;
    RankKind kind;
    const Bytes* rec;
    uint64_t want;
  };
  // Top gives the plain sum, while hot, controversial, rising and zaps give the key of a float.
  // Hot adds log2 of the engagement to the time in days, so twice the engagement is worth one day.
  // Controversial is 4 times the root of 4 + 9, about 14.42. Rising is 7200 / 3600 = 2, and for an
  // event from the future the age is taken as 360 seconds, so 3600 / 360 = 10.
  const Case cases[] = {
      {"top", RankKind::top, &note, 7200},
      {"hot", RankKind::hot, &note, score_key((now - 3600) / 86400.0 + std::log2(7.2))},
      {"controversial", RankKind::controversial, &note, score_key(4 * std::sqrt(13.0))},
      {"rising: 7200 over 3600 s", RankKind::rising, &note, score_key(2.0)},
      {"rising: over a week old", RankKind::rising, &old, 0},
      {"rising: in the future, over 360 s", RankKind::rising, &future, score_key(10.0)},
      {"zaps", RankKind::zaps, &note, score_key(5000.0)},
      {"profile zaps", RankKind::profile_zaps, &profile, score_key(123.0)},
      {"trust", RankKind::trust, &bare, 77},
      {"top without engagement", RankKind::top, &bare, 0},
      {"hot without engagement", RankKind::hot, &bare, 0},
      {"a record of 86 bytes", RankKind::top, &short_rec, 0},
      {"no record", RankKind::top, &profile, 0},
  };
  // All cases use the same clock, so an event made at now - 3600 is exactly 3600 seconds old.
  for (const Case& c : cases) EXPECT_EQ(score(c.kind, *c.rec, now), c.want) << c.name;
}

// ---- ranking candidates on threads ----

// Counts the passes of the ranking fail points; fails snapshot opens past a
// number and throws in the chosen pass of a chunk.
struct RankingHook {
  // Static because the hook is a plain function pointer with no object behind it, and atomic
  // because several scoring threads pass through it at once.
  static inline std::atomic<uint64_t> chunks{0}, snapshots{0};
  // Not atomic: these are written in the constructor before the hook is installed, and the threads
  // just read them.
  static inline uint64_t snapshots_allowed = UINT64_MAX;
  static inline uint64_t throw_at_chunk = 0;
  static inline int fail_chunk_with = 0;
  // A return of 0 lets the caller go on, and another value is the error code it fails with. Fail
  // points with other names are let through.
  static int hook(const char* where) {
    // With two allowed, the first and second opens pass and the third and later ones fail with 5.
    if (std::strcmp(where, "snapshot.begin_read") == 0) return ++snapshots > snapshots_allowed ? 5 : 0;
    if (std::strcmp(where, "rank.score_chunk") == 0) {
      // The number is kept locally, since other threads can raise the counter before the tests
      // below. Which chunk gets which number depends on the order the threads arrive in.
      const uint64_t pass = ++chunks;
      if (pass == throw_at_chunk) throw std::runtime_error("scoring broke");
      return pass == 2 ? fail_chunk_with : 0;
    }
    return 0;
  }
  // The hook is installed last, after the counters are reset and the limits set. The state is
  // shared by all instances, so just one may be alive at a time.
  RankingHook(uint64_t allowed, uint64_t throw_at = 0, int fail_with = 0) {
    chunks = 0;
    snapshots = 0;
    snapshots_allowed = allowed;
    throw_at_chunk = throw_at;
    fail_chunk_with = fail_with;
    fail_point_hook().store(&hook);
  }
  // Takes the hook away at the end of the scope, so that later store calls in the same process run
  // without it.
  ~RankingHook() { fail_point_hook().store(nullptr); }
};

class RankedSorts : public RankedStoreTest {
 protected:
  // Live matching events with an engagement count, by count then seq, descending.
  static std::vector<uint64_t> oracle_top(const Filter& f, const std::vector<uint64_t>& candidates, uint64_t limit,
                                          bool distinct) {
    // Pointers into the fixture's events, which must not change while the oracle runs. The binary
    // search below needs the candidates in ascending order, as first_candidates() returns them.
    std::vector<const RankedEvent*> scored;
    for (const RankedEvent& e : rs_->events)
      if (!e.dead && e.engaged > 0 && std::binary_search(candidates.begin(), candidates.end(), e.seq) &&
          f.matches(view_of(e.record)))
        scored.push_back(&e);
    std::sort(scored.begin(), scored.end(), [](const RankedEvent* a, const RankedEvent* b) {
      return a->engaged != b->engaged ? a->engaged > b->engaged : a->seq > b->seq;
    });
    std::vector<uint64_t> out;
    std::set<std::array<uint8_t, 32>> authors;
    for (const RankedEvent* e : scored) {
      if (out.size() >= limit) break;
      // The list is already sorted, so the first event seen of an author is the best one. Skipped
      // events don't use up the limit.
      if (distinct && !authors.insert(e->pubkey).second) continue;
      out.push_back(e->seq);
    }
    return out;
  }

  // The lowest n seqs in ascending order, or all of them if there are fewer. Dead events are
  // included on purpose, as the scoring has to drop them.
  static std::vector<uint64_t> first_candidates(size_t n) {
    std::vector<uint64_t> out;
    for (const RankedEvent& e : rs_->events) out.push_back(e.seq);
    std::sort(out.begin(), out.end());
    out.resize(std::min(n, out.size()));
    return out;
  }
};

TEST_F(RankedSorts, ThreadedScoringAgreesWithTheOracleOnEveryThreadCount) {
  SCOPED_TRACE(fmt::format("KAVRO_SEED={}", seed_));
  Store& store = *rs_->store;
  Txn txn = must(store.begin_read());
  struct Case {
    size_t candidates;
    uint64_t snapshots_allowed;
    uint64_t chunks;
  };
  // 600 candidates ask for eight threads. With two snapshots allowed there are three chunks, the
  // two threads that got one and the caller on its own transaction. With none allowed the caller
  // scores everything in one chunk, and the answer must stay the same.
  const Case cases[] = {{63, UINT64_MAX, 1},  {127, UINT64_MAX, 1}, {128, UINT64_MAX, 2}, {191, UINT64_MAX, 2},
                        {512, UINT64_MAX, 8}, {600, 2, 3},          {600, 0, 1},          {5000, UINT64_MAX, 8}};
  for (const char* json : {R"({"search":"sort:top"})", R"({"kinds":[1],"search":"sort:top distinct:author"})",
                           R"({"kinds":[7,6],"#t":["x"],"search":"sort:top"})"})
    for (const Case& c : cases)
      for (uint64_t limit : {uint64_t{1}, uint64_t{20}, uint64_t{10000}}) {
        SCOPED_TRACE(fmt::format("{} candidates {} snapshots {} limit {}", json, c.candidates, c.snapshots_allowed,
                                 limit));
        const Filter f = filter_from_json(json);
        const auto candidates = first_candidates(c.candidates);
        // Made anew for each case, so the chunk count starts from 0.
        RankingHook hook(c.snapshots_allowed);
        auto got = rank_candidates_on_threads(store, txn, f, candidates, false, limit);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(seqs_of(*got), oracle_top(f, candidates, limit, f.search->distinct_author));
        // Bounded by the number of candidates, with at least one chunk even when there are none.
        EXPECT_EQ(RankingHook::chunks.load(), std::min<uint64_t>(c.chunks, std::max<size_t>(candidates.size(), 1)));
      }
}

// Reading the scores in key order on several threads and merging the
// threads' sorted runs ranks as scoring each candidate in turn and sorting
// them all does, for each rank kind that doesn't move with the clock.
TEST_F(RankedSorts, ThreadedScoringOfEachKindAgreesWithScoringInTurn) {
  SCOPED_TRACE(fmt::format("KAVRO_SEED={}", seed_));
  Store& store = *rs_->store;
  Txn txn = must(store.begin_read());
  // Enough to ask for all eight threads, so the snapshots allowed decide how many sorted runs are
  // merged.
  const auto candidates = first_candidates(600);
  for (const char* sort : {"top", "hot", "controversial"})
    for (uint64_t snapshots_allowed : {uint64_t{0}, uint64_t{2}, UINT64_MAX})
      for (uint64_t limit : {uint64_t{1}, uint64_t{20}, uint64_t{10000}}) {
        SCOPED_TRACE(fmt::format("{} snapshots {} limit {}", sort, snapshots_allowed, limit));
        const Filter f = filter_from_json(fmt::format(R"({{"search":"sort:{}"}})", sort));
        // Derived from the store's own settings, so the turn-by-turn scores use the rank kind the
        // threaded call picks.
        const RankKind kind = rank_kind_of(f.search->sort, f, store.settings().wot.has_value());
        std::vector<std::pair<uint64_t, uint64_t>> scored;
        for (const RankedEvent& e : rs_->events) {
          if (e.dead || !std::binary_search(candidates.begin(), candidates.end(), e.seq)) continue;
          // The time 0 is fine here, because none of these three kinds depends on the clock.
          const uint64_t score = must(candidate_score(store, txn, kind, e.id.data(), e.pubkey.data(), e.created_at, 0));
          if (score != 0) scored.emplace_back(score, e.seq);
        }
        // Pairs compare by score and then by seq, both descending, so equal scores put the higher
        // seq first.
        std::sort(scored.begin(), scored.end(), std::greater<>());
        std::vector<uint64_t> want;
        for (size_t i = 0; i < scored.size() && i < limit; ++i) want.push_back(scored[i].second);
        // Two empty answers would agree and prove nothing.
        ASSERT_FALSE(want.empty());
        // Installed once the expected order is ready, so the scoring in turn is done without the
        // fail points.
        RankingHook hook(snapshots_allowed);
        auto got = rank_candidates_on_threads(store, txn, f, candidates, false, limit);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(seqs_of(*got), want);
      }
}

TEST_F(RankedSorts, AFailingOrThrowingRankingThreadFailsTheSearch) {
  Store& store = *rs_->store;
  Txn txn = must(store.begin_read());
  const Filter f = filter_from_json(R"({"search":"sort:hot"})");
  const auto candidates = first_candidates(1000);
  // The throw comes in the first, second or eighth chunk to start. An exception that left a thread
  // would end the program, so it has to be caught there and come back as this call's error, with
  // its text kept.
  for (uint64_t at : {uint64_t{1}, uint64_t{2}, uint64_t{8}}) {
    RankingHook hook(UINT64_MAX, at);
    auto got = rank_candidates_on_threads(store, txn, f, candidates, false, 10);
    ASSERT_FALSE(got) << at;
    EXPECT_NE(got.error().message().find("scoring broke"), std::string::npos) << got.error().message();
  }
  // This time the second chunk returns an error code instead of throwing. One failed chunk fails
  // the whole search, as a ranking without its candidates would be wrong.
  RankingHook failing(UINT64_MAX, 0, 5);
  EXPECT_FALSE(rank_candidates_on_threads(store, txn, f, candidates, false, 10));
}

TEST_F(RankedSorts, AWalkOverCandidatesAnswersOnlyWhenItIsExpectedToBeShort) {
  Store& store = *rs_->store;
  Txn txn = must(store.begin_read());
  const Filter f = filter_from_json(R"({"kinds":[1],"search":"sort:top"})");
  const auto one = first_candidates(1);
  // The kind's events as the kinds index counts them (unlinked ones gone).
  const uint64_t kind1 = must(count_values(txn, txn.memtable_view(), store.tables.kinds, kind_key(1)));
  // E = 10 x events / 1 + 1, against 200 x cap.
  const uint64_t expected = 10 * kind1 + 1;
  // Say there are 2000 events of the kind: E is 20001 and E / 200 is 100. A cap of 99 allows 19800
  // and is refused, a cap of 101 allows 20200 and is answered. The store needs at least 20 such
  // events, or the subtraction would wrap to a huge cap.
  EXPECT_FALSE(must(ranked_search_over_candidates(store, txn, f, one, false, expected / 200 - 1, 10)));
  EXPECT_TRUE(must(ranked_search_over_candidates(store, txn, f, one, false, expected / 200 + 1, 10)));
  // With no candidates the walk declines to answer instead of giving an empty list.
  EXPECT_FALSE(must(ranked_search_over_candidates(store, txn, f, {}, false, 100000, 10)));
  const Filter profiles = filter_from_json(R"({"kinds":[0],"search":"sort:rising"})");
  // Profiles by rising rank through their authors' events, so neither walk over ranked entries can
  // answer them, whatever the cap.
  EXPECT_FALSE(must(ranked_search_over_candidates(store, txn, profiles, one, false, 100000, 10)));
  EXPECT_FALSE(must(ranked_search(store, txn, profiles, 10)));
  // Every candidate: the same answer as scoring them all.
  const auto all = first_candidates(100000);
  const auto walked = must(ranked_search_over_candidates(store, txn, f, all, false, 100000, 30));
  ASSERT_TRUE(walked);
  EXPECT_EQ(seqs_of(*walked), oracle_top(f, all, 30, false));
}

// Ranked rows, scores and trust are written by hand here, so that each can be set against the
// stored events.
class RouteEdges : public ::testing::Test {
 protected:
  ScratchDir dir;
  std::shared_ptr<Store> store = open_test_store(dir.path());
  std::string alice = Author{}.hex(), bob = Author{}.hex(), carol = Author{}.hex();
  uint32_t now = unix_now();
};

TEST_F(RouteEdges, AWalkCutShortAnswersOnlyWhenItFoundTheLimit) {
  // 2100 entries of events that are gone, then one live at the bottom.
  const auto s = store_records(*store, {quick_record(alice, 1, now - 5, {}, "a"), quick_record(bob, 1, now - 4, {}, "b")},
                               now);
  std::vector<RankedRow> rows = {{0, 1, 1, s[0]}, {0, 1, 100000, s[1]}};
  // Scores 10 to 2109, between the live entries at 100000 and 1, with seqs that no event has.
  for (uint64_t i = 0; i < 2100; ++i) rows.push_back({0, 1, 10 + i, 1000000 + i});
  put_ranked(*store, rows);
  Txn txn = must(store->begin_read());
  const Filter f = filter_from_json(R"({"kinds":[1],"search":"sort:top"})");
  const auto found = must(ranked_search(*store, txn, f, 1));
  ASSERT_TRUE(found);
  EXPECT_EQ(seqs_of(*found), std::vector<uint64_t>{s[1]});
  // The second live entry lies below 2100 dead ones, and the walk stops before it. It must then
  // give no answer at all, so that the one event found isn't taken for the full result.
  EXPECT_FALSE(must(ranked_search(*store, txn, f, 2)));
}

TEST_F(RouteEdges, DistinctAuthorsLetTheNextAuthorTakeTheSkippedPlace) {
  const auto s = store_records(*store,
                               {quick_record(alice, 1, now - 5, {}, "a1"), quick_record(alice, 1, now - 4, {}, "a2"),
                                quick_record(bob, 1, now - 3, {}, "b")},
                               now);
  std::vector<std::pair<std::array<uint8_t, 32>, std::string>> scores;
  const int64_t counts[] = {3000, 2000, 1000};
  for (int i = 0; i < 3; ++i) {
    // A transaction for each turn, over before put_scores() writes. The id is copied, because the
    // view is good just as long as the transaction.
    Txn txn = must(store->begin_read());
    const RecordView v = *must(store->live_record(txn, s[i]));
    std::array<uint8_t, 32> id;
    std::copy_n(v.id(), 32, id.begin());
    scores.emplace_back(id, score_record(counts[i]));
  }
  put_scores(*store, scores);
  Txn txn = must(store->begin_read());
  const Filter f = filter_from_json(R"({"search":"sort:top distinct:author"})");
  // Alice has the two best scores. Cutting to two before dropping her second note would leave one
  // hit. Bob's note must move up instead.
  EXPECT_EQ(seqs_of(must(rank_candidates_on_threads(*store, txn, f, s, false, 2))),
            (std::vector<uint64_t>{s[0], s[2]}));
}

TEST_F(RouteEdges, ProfilesByControversyRankByTheirAuthorsBestEventsAndDropTheUnlisted) {
  const auto s = store_records(*store,
                               {quick_record(alice, 0, now - 9, {}, "{}"), quick_record(bob, 0, now - 9, {}, "{}"),
                                quick_record(carol, 0, now - 9, {}, "{}"), quick_record(alice, 1, now - 5, {}, "x"),
                                quick_record(bob, 1, now - 5, {}, "y")},
                               now);
  // bob's note is the more controversial; carol has none.
  put_ranked(*store, {{3, 1, 50, s[3]}, {3, 1, 90, s[4]}});
  Txn txn = must(store->begin_read());
  const Filter f = filter_from_json(R"({"kinds":[0],"search":"sort:controversial"})");
  const std::vector<uint64_t> profiles = {s[0], s[1], s[2]};
  // Bob's best event scores 90 and alice's 50, so he leads. Carol has no ranked event and is left
  // out, not put last.
  EXPECT_EQ(seqs_of(must(rank_candidates_on_threads(*store, txn, f, profiles, false, 10))),
            (std::vector<uint64_t>{s[1], s[0]}));
  std::vector<SearchHit> hits;
  for (uint64_t seq : profiles) hits.push_back(SearchHit{seq, *must(store->live_record(txn, seq))});
  // The same answer by the route that takes loaded hits. It reorders the vector in place and
  // removes the unranked from it.
  must(rank_candidates(*store, txn, f, Sort::Controversial, hits));
  EXPECT_EQ(seqs_of(hits), (std::vector<uint64_t>{s[1], s[0]}));
}

TEST_F(RouteEdges, RankCandidatesUsesTrustForProfilesOnlyWithTheWebOfTrust) {
  const Bytes pa = quick_record(alice, 0, now - 9, {}, "{}"), pb = quick_record(bob, 0, now - 9, {}, "{}");
  const auto s = store_records(*store, {pa, pb}, now);
  // Engagement says alice, trust says bob.
  put_scores(*store, {{id_of(pa), score_record(5000)}, {id_of(pb), score_record(1000)}});
  std::array<uint8_t, 32> bob_pk;
  std::copy_n(view_of(pb).pubkey(), 32, bob_pk.begin());
  put_trust(*store, bob_pk, 10);
  Txn txn = must(store->begin_read());
  const auto ranked = [&](const char* json) {
    // Built anew on each call, as rank_candidates() changes the hits it is given.
    std::vector<SearchHit> hits;
    for (uint64_t seq : s) hits.push_back(SearchHit{seq, *must(store->live_record(txn, seq))});
    const Filter f = filter_from_json(json);
    must(rank_candidates(*store, txn, f, f.search->sort, hits));
    return seqs_of(hits);
  };
  EXPECT_EQ(ranked(R"({"kinds":[0],"search":"sort:top"})"), (std::vector<uint64_t>{s[0], s[1]}));
  turn_wot_on(*store);
  // Alice falls out instead of coming second: a profile without trust scores 0, whatever its
  // engagement.
  EXPECT_EQ(ranked(R"({"kinds":[0],"search":"sort:top"})"), std::vector<uint64_t>{s[1]});
  // Two kinds, one of them 0: the table's top, not trust.
  EXPECT_EQ(ranked(R"({"kinds":[0,1],"search":"sort:top"})"), (std::vector<uint64_t>{s[0], s[1]}));
}

TEST(HitOrder, EqualScoresComeNewestFirstThenByIdAndDistinctKeepsTheEarlier) {
  const Author a, b;
  std::vector<Bytes> recs = {quick_record(a.hex(), 1, 100, {}, "x"), quick_record(a.hex(), 1, 200, {}, "y"),
                             quick_record(b.hex(), 1, 200, {}, "z"), quick_record(b.hex(), 1, 50, {}, "w")};
  std::vector<ScoredHit> scored;
  // The last record, w, is the oldest but scores twice the others, so an order by score and one by
  // time put it at opposite ends.
  for (size_t i = 0; i < recs.size(); ++i) scored.push_back({SearchHit{i, view_of(recs[i])}, i == 3 ? 2.0f : 1.0f});
  // y and z share both score and second, so their ids decide. The keys are new on each run, so the
  // expected order is worked out here.
  const bool y_first = std::memcmp(view_of(recs[1]).id(), view_of(recs[2]).id(), 32) < 0;
  const std::vector<uint64_t> same_second = y_first ? std::vector<uint64_t>{1, 2} : std::vector<uint64_t>{2, 1};
  std::vector<SearchHit> by_relevance = sort_hits_by_relevance(scored);
  EXPECT_EQ(seqs_of(by_relevance), (std::vector<uint64_t>{3, same_second[0], same_second[1], 0}));
  std::vector<SearchHit> by_time = by_relevance;
  // The scores no longer matter. Time decides, and the id again settles y against z.
  sort_hits_by_time(by_time);
  EXPECT_EQ(seqs_of(by_time), (std::vector<uint64_t>{same_second[0], same_second[1], 0, 3}));
  absl::flat_hash_set<std::array<uint8_t, 32>> seen;
  retain_distinct_authors(by_relevance, seen);
  // The relevance order starts with w by b, so b's z is dropped. Of a's two, y comes before x. The
  // result is the same whichever id sorted first.
  EXPECT_EQ(seqs_of(by_relevance), (std::vector<uint64_t>{3, 1}));
}

}  // namespace
}  // namespace kavro
