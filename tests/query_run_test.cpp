// Filter execution: run_filter_query against a brute-force oracle on seeded
// stores in every memtable state, then the walk's own rules: the since and
// until bounds, the ties of the last kept second, the examine budget and its
// counters, cancellation, liveness, distinct authors and the kinds of an
// authors scan.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/text.h"
#include "query/counters.h"
#include "query/query.h"
#include "record/tag_value.h"
#include "support/events.h"
#include "support/query_oracle.h"
#include "support/scratch_dir.h"
#include "support/seed.h"
#include "support/test_store.h"

namespace kavro {
namespace {

// Keeps the order of the answer, so a comparison with the oracle's list covers sorting as well as
// matching.
std::vector<uint64_t> seqs_of(const std::vector<StoredMatch>& matches) {
  std::vector<uint64_t> out;
  for (const auto& m : matches) out.push_back(m.seq);
  return out;
}

TEST(FilterQueryOracle, EveryShapeAgreesWithBruteForceInEveryStoreState) {
  const uint64_t seed = test::test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (rerun with KAVRO_SEED)");
  for (StoreState state : {StoreState::merged, StoreState::layered, StoreState::mid_merge}) {
    SCOPED_TRACE(state_name(state));
    ScratchDir dir;
    SeededStore s = build_seeded_store(dir.path(), seed, state);
    size_t nonempty = 0;
    for (const FilterShape& shape : filter_shapes(s)) {
      SCOPED_TRACE(shape.name);
      // A shape without a limit of its own gets 500, and the query and the oracle are both given
      // the same number.
      const uint64_t limit = shape.filter.limit.value_or(500);
      Txn txn = must(s.store->begin_read());
      // Never cancelled, so a walk can't be cut off by it.
      CancelToken token;
      std::vector<uint64_t> got = seqs_of(must(run_filter_query(*s.store, txn, shape.filter, limit, token)));
      std::vector<uint64_t> want = oracle_seqs(*s.store, txn, shape.filter, limit, unix_now());
      EXPECT_EQ(got, want);
      if (!want.empty()) ++nonempty;
    }
    // The shapes find something on these stores, or they would prove little.
    EXPECT_GT(nonempty, 30u);
  }
}

// ---- the walk's rules, on small stores of their own ----

class WalkRules : public ::testing::Test {
 protected:
  // Declared before the store because members are destroyed in reverse order: the store goes
  // first, while its directory is still there.
  ScratchDir dir;
  std::shared_ptr<Store> store = open_test_store(dir.path());
  const std::string alice = std::string(63, 'a') + "1", bob = std::string(63, 'b') + "2";
  // Counts on over all calls of notes within a test, so two batches of the same author, kind and
  // second still differ in content and thus in id.
  uint64_t made = 0;

  // The seqs of the records, stored in one transaction.
  std::vector<uint64_t> put(const std::vector<Bytes>& records, uint32_t at = unix_now()) {
    // The time given as at is that of storing and not the created_at of the records, which lets a
    // test store an event before its expiration.
    WriteTxn w = must(store->begin_write());
    std::vector<uint64_t> seqs, removed;
    for (const Bytes& r : records) {
      InsertOutcome o = store->insert(w, r, nullptr, at, removed);
      // A record that was refused or was a duplicate fails the test here, as the callers take each
      // seq in the list for a newly stored event.
      EXPECT_EQ(o.code, InsertOutcome::stored);
      seqs.push_back(o.seq);
    }
    must(w.commit());
    return seqs;
  }
  // n notes of one second, told apart by their content.
  std::vector<Bytes> notes(size_t n, uint32_t at, const std::string& pubkey, uint16_t kind = 1) {
    std::vector<Bytes> out;
    for (size_t i = 0; i < n; ++i) out.push_back(quick_record(pubkey, kind, at, {}, std::to_string(made++)));
    return out;
  }
  // What merge_scans gathers by itself, before run_filter_query sorts it and cuts it to the limit.
  // The results can therefore outnumber the limit.
  struct Walked {
    std::vector<StoredMatch> results;
    uint64_t examined = 0;
  };
  // The default token is a temporary that lives until the end of the calling expression, which
  // covers the whole walk.
  Walked walk(Txn& txn, const Filter& f, uint64_t limit, uint64_t budget = kFilterExamineBudget,
              const CancelToken& token = CancelToken()) {
    Walked w;
    QueryPlan plan = must(run_filter_plan(*store, txn, f));
    w.examined = must(merge_scans(*store, txn, f, plan, limit, budget, token, w.results));
    return w;
  }
};

TEST_F(WalkRules, SinceEqualToUntilWalksThatSecondOnly) {
  const uint32_t t = 1'700'000'000;
  // The neighbouring seconds hold three notes each, so a bound that is off by one would show as
  // seven examined entries instead of four.
  put(notes(3, t + 1, alice));
  std::vector<uint64_t> in_t = put(notes(4, t, alice));
  put(notes(3, t - 1, alice));
  Filter f = filter_from_json(fmt::format(R"({{"kinds":[1],"since":{0},"until":{0}}})", t));
  Txn txn = must(store->begin_read());
  Walked w = walk(txn, f, 100);
  // The cursors start at the end of t; the first entry of t - 1 stops the walk.
  EXPECT_EQ(w.examined, 4u);
  // Sorted because the order within one second is not the point here; in_t is ascending already,
  // as seqs rise with storing.
  std::vector<uint64_t> got = seqs_of(w.results);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, in_t);
}

TEST_F(WalkRules, TheLastKeptSecondIsWalkedToItsEndForTheOrderById) {
  const uint32_t t = 1'700'000'000;
  std::vector<Bytes> seven = notes(7, t, alice);
  std::vector<uint64_t> seqs = put(seven);
  // Older notes that the walk must not reach: counting or keeping any of them would push the two
  // sevens below higher.
  put(notes(5, t - 10, alice));
  Filter f = filter_from_json(R"({"kinds":[1]})");
  Txn txn = must(store->begin_read());
  // The third note falls in second t, but any of the seven there may have one of the three
  // smallest ids. The walk thus gathers all seven before the choice can be made.
  Walked w = walk(txn, f, 3);
  EXPECT_EQ(w.results.size(), 7u);
  EXPECT_EQ(w.examined, 7u);
  // The three smallest ids of the seven.
  std::vector<std::pair<std::string, uint64_t>> by_id;
  for (size_t i = 0; i < seven.size(); ++i)
    by_id.emplace_back(std::string(reinterpret_cast<const char*>(view_of(seven[i]).id()), 32), seqs[i]);
  // Pairs sort by the id first, and std::string compares its characters as unsigned bytes, which
  // is the order memcmp gives for the ids.
  std::sort(by_id.begin(), by_id.end());
  std::vector<uint64_t> want = {by_id[0].second, by_id[1].second, by_id[2].second};
  EXPECT_EQ(seqs_of(must(run_filter_query(*store, txn, f, 3, CancelToken()))), want);
}

TEST_F(WalkRules, TiesStopAThousandPastTheLimit) {
  const uint32_t t = 1'700'000'000;
  // All 1200 notes tie on one second, more than the limit of 100 and the allowance of 1000
  // together, so the walk has to stop inside the tie at 1100.
  put(notes(1200, t, alice));
  Filter f = filter_from_json(R"({"kinds":[1]})");
  Txn txn = must(store->begin_read());
  Walked w = walk(txn, f, 100);
  EXPECT_EQ(w.results.size(), 1100u);
  EXPECT_EQ(w.examined, 1100u);
  EXPECT_EQ(must(run_filter_query(*store, txn, f, 100, CancelToken())).size(), 100u);
  // With limit 0 the walk still gathers up to the allowance, and answers nothing.
  EXPECT_EQ(walk(txn, f, 0).results.size(), 1000u);
  EXPECT_TRUE(must(run_filter_query(*store, txn, f, 0, CancelToken())).empty());
}

TEST_F(WalkRules, AnEventUnderTwoKeysIsExaminedAndReturnedOnce) {
  // Three index entries for two events: the first is listed under x and under y, the second under
  // y. The walk counts two, not three, and the newer event comes first.
  std::vector<uint64_t> both = put({quick_record(alice, 1, 100, {{"t", "x"}, {"t", "y"}}),
                                    quick_record(alice, 1, 90, {{"t", "y"}})});
  Filter f = filter_from_json(R"({"#t":["x","y"]})");
  Txn txn = must(store->begin_read());
  Walked w = walk(txn, f, 10);
  EXPECT_EQ(w.examined, 2u);
  EXPECT_EQ(seqs_of(w.results), both);
}

// Past the budget the walk stops after one more entry, counts the budget as
// examined and the filter as cut short, and answers what it found.
TEST_F(WalkRules, TheExamineBudgetCutsAFilterShort) {
  // 150000 entries of created that no record answers to match the words.
  {
    Txn w = must(store->envs->begin_write());
    // MDB_APPENDDUP requires the values in ascending order, which holds as the number serves both
    // as the second and as the seq. There must be more entries than the budget, or the walk would
    // come to its natural end before being cut.
    for (uint64_t seq = 1; seq <= 150000; ++seq)
      must(w.put(store->tables.created, kListKey, IndexValue{static_cast<uint32_t>(seq), seq}.encode(),
                 MDB_APPENDDUP));
    must(Txn::commit(std::move(w)));
  }
  // A search gives no author, kind or tag to narrow the scan by, so the walk goes through created
  // and turns to the record of each entry.
  Filter f = filter_from_json(R"({"search":"hello"})");
  Txn txn = must(store->begin_read());
  QueryCounters& c = query_counters();
  // The counters keep adding up over the queries run so far, so the test compares differences
  // instead of absolute values.
  const uint64_t examined_before = c.events_examined.load(), cut_before = c.filters_cut_short.load();
  Walked w = walk(txn, f, 10);
  EXPECT_EQ(w.examined, kFilterExamineBudget + 1);
  EXPECT_EQ(c.events_examined.load() - examined_before, kFilterExamineBudget);
  EXPECT_EQ(c.filters_cut_short.load(), cut_before);  // merge_scans alone doesn't count it
  EXPECT_TRUE(must(run_filter_query(*store, txn, f, 10, CancelToken())).empty());
  EXPECT_EQ(c.filters_cut_short.load() - cut_before, 1u);
  // Twice the budget by now: once from the direct walk and once from run_filter_query, each
  // without the one entry past it.
  EXPECT_EQ(c.events_examined.load() - examined_before, 2 * kFilterExamineBudget);
  // A smaller budget of merge_scans.
  EXPECT_EQ(walk(txn, f, 10, 1000).examined, 1001u);
}

TEST_F(WalkRules, ACancelledTokenStopsTheWalkAtTwoHundredFiftySixExamined) {
  // More notes than the 256 at which the walk stops and fewer than the limit of 500, so nothing
  // but the token can end it early.
  put(notes(300, 1000, alice));
  Filter f = filter_from_json(R"({"kinds":[1]})");
  Txn txn = must(store->begin_read());
  CancelToken token;
  // Cancelled before the walk begins, and still 255 notes are gathered: the token takes effect at
  // the 256th examined entry and not at the first.
  token.cancel();
  Walked w = walk(txn, f, 500, kFilterExamineBudget, token);
  EXPECT_EQ(w.examined, 256u);
  // The 256th entry's record is not read.
  EXPECT_EQ(w.results.size(), 255u);
  // Cancellation is not an error here: the query answers what it has gathered, sorted as usual.
  // All notes share one second, so the order is by id alone.
  std::vector<StoredMatch> sorted = must(run_filter_query(*store, txn, f, 500, token));
  EXPECT_EQ(sorted.size(), 255u);
  EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end(), [](const StoredMatch& x, const StoredMatch& y) {
    return std::memcmp(x.record.id(), y.record.id(), 32) < 0;
  }));
}

TEST_F(WalkRules, AnEventExpiringNowIsGoneOneExpiringNextSecondIsNot) {
  // Should the clock turn a second in between, the run is repeated.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const uint32_t now = unix_now();
    // A new author for each attempt, so the events of an earlier one don't match the filter. The
    // number becomes 64 hex digits, 500 ending in 1f4.
    const std::string who = fmt::format("{:064x}", 500 + attempt);
    std::vector<uint64_t> seqs =
        put({quick_record(who, 1, 100, {{"expiration", std::to_string(now)}}, "now"),
             quick_record(who, 1, 101, {{"expiration", std::to_string(now + 1)}}, "next second")},
            now - 10);
    Filter f = filter_from_json(fmt::format(R"({{"authors":["{}"]}})", who));
    Txn txn = must(store->begin_read());
    std::vector<uint64_t> got = seqs_of(must(run_filter_query(*store, txn, f, 10, CancelToken())));
    // With the clock past now, the second event may have expired as well, so the answer of this
    // attempt proves nothing and is dropped.
    if (unix_now() != now) continue;
    EXPECT_EQ(got, std::vector<uint64_t>{seqs[1]});
    return;
  }
  ADD_FAILURE() << "the clock kept turning";
}

TEST_F(WalkRules, UnlinkedOrUndecodableRecordsAreAbsent) {
  std::vector<uint64_t> seqs = put(notes(4, 1000, alice));
  {
    // Listed in unlinked, its entries and record still there; another's record damaged.
    Txn w = must(store->envs->begin_write());
    // Written past the store's own calls, so that the index still lists all four notes and it is
    // the reading of records that has to leave two of them out.
    must(w.put(store->tables.unlinked, key_view(native_key(seqs[1])), ""));
    must(w.put(store->tables.events, key_view(native_key(seqs[2])), "not a record"));
    must(Txn::commit(std::move(w)));
  }
  Txn txn = must(store->begin_read());
  Filter f = filter_from_json(R"({"kinds":[1]})");
  std::vector<uint64_t> got = seqs_of(must(run_filter_query(*store, txn, f, 10, CancelToken())));
  // The notes share a second and are answered in the order of their ids, so they are sorted by seq
  // for the comparison.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<uint64_t>{seqs[0], seqs[3]}));
}

TEST_F(WalkRules, DistinctAuthorsKeepEachAuthorsNewest) {
  std::vector<uint64_t> seqs = put({quick_record(alice, 1, 200, {}, "newer"), quick_record(alice, 1, 100, {}, "older"),
                                    quick_record(bob, 1, 150, {}, "bob")});
  // None of the three contents holds this text, so an answer at all shows that it is taken as an
  // option and not as words to find.
  Filter f = filter_from_json(R"({"search":"distinct:author"})");
  Txn txn = must(store->begin_read());
  EXPECT_EQ(seqs_of(must(run_filter_query(*store, txn, f, 10, CancelToken()))),
            (std::vector<uint64_t>{seqs[0], seqs[2]}));
}

TEST_F(WalkRules, IdsAnswerWithoutBudgetOrCounters) {
  Bytes reaction = quick_record(alice, 7, 100, {}, "+");
  put({reaction});
  // The first id is stored, but as a kind 7, and the second isn't stored at all. The empty answer
  // shows that the other conditions still apply to events found by id.
  Filter f = filter_from_json(fmt::format(R"({{"ids":["{}","{}"],"kinds":[1]}})",
                                          to_hex(view_of(reaction).id(), 32), std::string(64, 'e')));
  Txn txn = must(store->begin_read());
  QueryCounters& c = query_counters();
  const uint64_t examined_before = c.events_examined.load(), cut_before = c.filters_cut_short.load();
  EXPECT_TRUE(must(run_filter_query(*store, txn, f, 10, CancelToken())).empty());
  EXPECT_EQ(c.events_examined.load(), examined_before);
  EXPECT_EQ(c.filters_cut_short.load(), cut_before);
}

TEST_F(WalkRules, AnAuthorsScanSkipsOtherKindsBeforeExaminingThem) {
  put({quick_record(alice, 7, 300, {}, "+"), quick_record(alice, 1, 200), quick_record(alice, 7, 100, {}, "-")});
  Filter f = filter_from_json(fmt::format(R"({{"authors":["{}"],"kinds":[1]}})", alice));
  // Put together by hand instead of taken from a plan, so that the authors table with a list of
  // kinds is certain to be walked.
  Scan scan;
  scan.table = store->tables.authors;
  std::string key;
  hex_decode_into(key, alice);
  scan.keys.push_back(key);
  // The kinds are compared with what the index entry itself tells. Of alice's three entries the
  // reactions at 300 and 100 are passed over uncounted, which leaves one examined.
  scan.kinds = std::vector<uint16_t>{1};
  Txn txn = must(store->begin_read());
  std::vector<StoredMatch> results;
  EXPECT_EQ(must(merge_scans(*store, txn, f, scan, 10, kFilterExamineBudget, CancelToken(), results)), 1u);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].record.kind(), 1);
}

// Reads in any order agree with the store's own live reads, steps between
// neighbouring seqs included.
TEST_F(WalkRules, TheRecordReaderReadsAnyOrderOfSeqs) {
  std::vector<uint64_t> seqs = put(notes(12, 1000, alice));
  {
    Txn w = must(store->envs->begin_write());
    // Two kinds of gap: seqs[5] keeps its record but is listed as unlinked, while seqs[8] stays
    // out of that list and loses its record.
    must(w.put(store->tables.unlinked, key_view(native_key(seqs[5])), ""));
    must(w.del(store->tables.events, key_view(native_key(seqs[8]))));
    must(Txn::commit(std::move(w)));
  }
  Txn txn = must(store->begin_read());
  RecordReader reader = must(RecordReader::open(*store, txn));
  // Steps back from 4 to 2, jumps ahead to 9, walks down over both gaps to 5 and turns up again to
  // 6. Then come two seqs far outside the run, a step up from the first note and one back at the
  // last.
  const std::vector<uint64_t> order = {seqs[4], seqs[3], seqs[2], seqs[9], seqs[8], seqs[7], seqs[6], seqs[5],
                                       seqs[6], 0, 99999, seqs[0], seqs[1], seqs[11], seqs[10]};
  for (uint64_t seq : order) {
    SCOPED_TRACE(seq);
    auto got = must(reader.read(seq));
    auto want = must(store->live_record(txn, seq));
    // ASSERT, because want is dereferenced below whenever got holds a record.
    ASSERT_EQ(got.has_value(), want.has_value());
    if (got) {
      EXPECT_EQ(got->bytes, want->bytes);
    }
  }
}

}  // namespace
}  // namespace kavro
