// Filter execution: run_filter_query against a brute-force oracle on seeded
// stores in every memtable state, then the walk's own rules: the since and
// until bounds, the ties of the last kept second, the examine budget and its
// counters, cancellation, liveness, distinct authors and the kinds of an
// authors scan.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <variant>

#include "base/text.h"
#include "base/unix_now.h"
#include "deletion/pending/pending_deletion.h"
#include "log/log.h"
#include "query/counters.h"
#include "query/query.h"
#include "query/req.h"
#include "record/event_json.h"
#include "record/tag_value.h"
#include "store/store.h"
#include "support/events.h"
#include "support/query_oracle.h"
#include "support/scratch_dir.h"
#include "support/seed.h"
#include "support/test_store.h"

namespace kavro {
namespace {

std::vector<uint64_t> seqs_of(const std::vector<StoredMatch>& matches) {
  std::vector<uint64_t> out;
  for (const auto& m : matches) out.push_back(m.seq);
  return out;
}

// A route's answer to one shape: its seqs, or none for a shape it doesn't take.
using Route = std::function<std::optional<std::vector<uint64_t>>(Store&, Txn&, const Filter&, uint64_t limit)>;

// Every shape the route takes, over seeded stores in every memtable state,
// against the oracle. Gives the fewest shapes with a non-empty answer in one
// state: the shapes must find something, or they would prove little.
size_t agrees_with_the_oracle_in_every_state(const Route& route) {
  const uint64_t seed = test::test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (rerun with KAVRO_SEED)");
  size_t fewest = SIZE_MAX;
  for (StoreState state : {StoreState::merged, StoreState::layered, StoreState::mid_merge}) {
    SCOPED_TRACE(state_name(state));
    ScratchDir dir;
    SeededStore s = build_seeded_store(dir.path(), seed, state);
    size_t nonempty = 0;
    for (const FilterShape& shape : filter_shapes(s)) {
      SCOPED_TRACE(shape.name);
      const uint64_t limit = shape.filter.limit.value_or(500);
      Txn txn = must(s.store->begin_read());
      std::optional<std::vector<uint64_t>> got = route(*s.store, txn, shape.filter, limit);
      if (!got) continue;
      std::vector<uint64_t> want = oracle_seqs(*s.store, txn, shape.filter, limit, unix_now());
      EXPECT_EQ(*got, want);
      if (!want.empty()) ++nonempty;
    }
    fewest = std::min(fewest, nonempty);
  }
  return fewest;
}

TEST(FilterQueryOracle, EveryShapeAgreesWithBruteForceInEveryStoreState) {
  const size_t nonempty = agrees_with_the_oracle_in_every_state(
      [](Store& store, Txn& txn, const Filter& f, uint64_t limit) -> std::optional<std::vector<uint64_t>> {
        return seqs_of(must(run_filter_query(store, txn, f, limit, CancelToken())));
      });
  EXPECT_GT(nonempty, 30u);
}

// The REQ route, as its callers use it: planned filters without ids or a
// search part, limit above 0; run, sorted, cut and rendered through the JSON
// cache. Each shape runs twice, the second time answered from the entries the
// first put in the cache; every text is the store's own record rendered.
TEST(FilterQueryOracle, ReqRunsAgreeWithBruteForceFromTheStoreAndFromTheCache) {
  const size_t nonempty = agrees_with_the_oracle_in_every_state(
      [](Store& store, Txn& txn, const Filter& f, uint64_t limit) -> std::optional<std::vector<uint64_t>> {
        if (f.ids || f.search || limit == 0) return std::nullopt;
        std::vector<uint64_t> answers[2];
        for (int pass = 0; pass < 2; ++pass) {
          SCOPED_TRACE(pass == 0 ? "first run" : "from the cache");
          QueryPlan plan = must(run_filter_plan(store, txn, f));
          ReqRun run = must(run_req_filter(store, txn, f, plan, limit, kFilterExamineBudget, CancelToken()));
          sort_and_truncate_results(run.results, limit);
          for (QueryResult& r : run.results) {
            const uint64_t seq = r.seq;
            answers[pass].push_back(seq);
            // Earlier shapes leave entries too: the first run mixes hits and reads.
            if (pass == 1) {
              EXPECT_TRUE(std::holds_alternative<std::shared_ptr<const JsonCacheEntry>>(r.body)) << seq;
            }
            EventJson json = event_json_cached(std::move(r), store, nullptr);
            std::optional<RecordView> stored = must(store.live_record(txn, seq));
            EXPECT_EQ(json.outcome, EventJson::Outcome::ready) << seq;
            EXPECT_TRUE(stored) << seq;
            if (json.json && stored) {
              EXPECT_EQ(*json.json, record_to_event_json(*stored)) << seq;
            }
          }
        }
        EXPECT_EQ(answers[0], answers[1]);
        return answers[0];
      });
  EXPECT_GT(nonempty, 20u);
}

// ---- the walk's rules, on small stores of their own ----

// The seqs of the n records (of one second) with the smallest ids, smallest first.
std::vector<uint64_t> smallest_ids(const std::vector<Bytes>& records, const std::vector<uint64_t>& seqs, size_t n) {
  std::vector<std::pair<std::string, uint64_t>> by_id;
  for (size_t i = 0; i < records.size(); ++i)
    by_id.emplace_back(std::string(reinterpret_cast<const char*>(view_of(records[i]).id()), 32), seqs[i]);
  std::sort(by_id.begin(), by_id.end());
  std::vector<uint64_t> out;
  for (size_t i = 0; i < n && i < by_id.size(); ++i) out.push_back(by_id[i].second);
  return out;
}

class WalkRules : public ::testing::Test {
 protected:
  ScratchDir dir;
  std::shared_ptr<Store> store = open_test_store(dir.path());
  const std::string alice = std::string(63, 'a') + "1", bob = std::string(63, 'b') + "2";
  uint64_t made = 0;

  // The seqs of the records, stored in one transaction.
  std::vector<uint64_t> put(const std::vector<Bytes>& records, uint32_t at = unix_now()) {
    return store_records(*store, records, at);
  }
  // n notes of one second, told apart by their content.
  std::vector<Bytes> notes(size_t n, uint32_t at, const std::string& pubkey, uint16_t kind = 1) {
    std::vector<Bytes> out;
    for (size_t i = 0; i < n; ++i) out.push_back(quick_record(pubkey, kind, at, {}, std::to_string(made++)));
    return out;
  }
  struct Walked {
    std::vector<StoredMatch> results;
    uint64_t examined = 0;
  };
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
  put(notes(3, t + 1, alice));
  std::vector<uint64_t> in_t = put(notes(4, t, alice));
  put(notes(3, t - 1, alice));
  Filter f = filter_from_json(fmt::format(R"({{"kinds":[1],"since":{0},"until":{0}}})", t));
  Txn txn = must(store->begin_read());
  Walked w = walk(txn, f, 100);
  // The cursors start at the end of t; the first entry of t - 1 stops the walk.
  EXPECT_EQ(w.examined, 4u);
  std::vector<uint64_t> got = seqs_of(w.results);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, in_t);
}

TEST_F(WalkRules, TheLastKeptSecondIsWalkedToItsEndForTheOrderById) {
  const uint32_t t = 1'700'000'000;
  std::vector<Bytes> seven = notes(7, t, alice);
  std::vector<uint64_t> seqs = put(seven);
  put(notes(5, t - 10, alice));
  Filter f = filter_from_json(R"({"kinds":[1]})");
  Txn txn = must(store->begin_read());
  Walked w = walk(txn, f, 3);
  EXPECT_EQ(w.results.size(), 7u);
  EXPECT_EQ(w.examined, 7u);
  EXPECT_EQ(seqs_of(must(run_filter_query(*store, txn, f, 3, CancelToken()))), smallest_ids(seven, seqs, 3));
}

TEST_F(WalkRules, TiesStopAThousandPastTheLimit) {
  const uint32_t t = 1'700'000'000;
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
    for (uint64_t seq = 1; seq <= 150000; ++seq)
      must(w.put(store->tables.created, kListKey, IndexValue{static_cast<uint32_t>(seq), seq}.encode(),
                 MDB_APPENDDUP));
    must(Txn::commit(std::move(w)));
  }
  Filter f = filter_from_json(R"({"search":"hello"})");
  Txn txn = must(store->begin_read());
  QueryCounters& c = query_counters();
  const uint64_t examined_before = c.events_examined.load(), cut_before = c.filters_cut_short.load();
  Walked w = walk(txn, f, 10);
  EXPECT_EQ(w.examined, kFilterExamineBudget + 1);
  EXPECT_EQ(c.events_examined.load() - examined_before, kFilterExamineBudget);
  EXPECT_EQ(c.filters_cut_short.load(), cut_before);  // merge_scans alone doesn't count it
  EXPECT_TRUE(must(run_filter_query(*store, txn, f, 10, CancelToken())).empty());
  EXPECT_EQ(c.filters_cut_short.load() - cut_before, 1u);
  EXPECT_EQ(c.events_examined.load() - examined_before, 2 * kFilterExamineBudget);
  // A smaller budget of merge_scans.
  EXPECT_EQ(walk(txn, f, 10, 1000).examined, 1001u);
}

TEST_F(WalkRules, ACancelledTokenStopsTheWalkAtTwoHundredFiftySixExamined) {
  put(notes(300, 1000, alice));
  Filter f = filter_from_json(R"({"kinds":[1]})");
  Txn txn = must(store->begin_read());
  CancelToken token;
  token.cancel();
  Walked w = walk(txn, f, 500, kFilterExamineBudget, token);
  EXPECT_EQ(w.examined, 256u);
  // The 256th entry's record is not read.
  EXPECT_EQ(w.results.size(), 255u);
  std::vector<StoredMatch> sorted = must(run_filter_query(*store, txn, f, 500, token));
  EXPECT_EQ(sorted.size(), 255u);
  EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end(), [](const StoredMatch& x, const StoredMatch& y) {
    return std::memcmp(x.record.id(), y.record.id(), 32) < 0;
  }));
}

TEST_F(WalkRules, AnEventExpiringNowIsGoneOneExpiringNextSecondIsNot) {
  // Should the clock turn a second in between, the run is repeated, for as
  // long as a loaded machine needs to get one within a second.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int attempt = 0; std::chrono::steady_clock::now() < until; ++attempt) {
    const uint32_t now = unix_now();
    const std::string who = fmt::format("{:064x}", 500 + attempt);
    std::vector<uint64_t> seqs =
        put({quick_record(who, 1, 100, {{"expiration", std::to_string(now)}}, "now"),
             quick_record(who, 1, 101, {{"expiration", std::to_string(now + 1)}}, "next second")},
            now - 10);
    Filter f = filter_from_json(fmt::format(R"({{"authors":["{}"]}})", who));
    Txn txn = must(store->begin_read());
    std::vector<uint64_t> got = seqs_of(must(run_filter_query(*store, txn, f, 10, CancelToken())));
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
    must(w.put(store->tables.unlinked, key_view(native_key(seqs[1])), ""));
    must(w.put(store->tables.events, key_view(native_key(seqs[2])), "not a record"));
    must(Txn::commit(std::move(w)));
  }
  Txn txn = must(store->begin_read());
  Filter f = filter_from_json(R"({"kinds":[1]})");
  std::vector<uint64_t> got = seqs_of(must(run_filter_query(*store, txn, f, 10, CancelToken())));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<uint64_t>{seqs[0], seqs[3]}));
}

TEST_F(WalkRules, DistinctAuthorsKeepEachAuthorsNewest) {
  std::vector<uint64_t> seqs = put({quick_record(alice, 1, 200, {}, "newer"), quick_record(alice, 1, 100, {}, "older"),
                                    quick_record(bob, 1, 150, {}, "bob")});
  Filter f = filter_from_json(R"({"search":"distinct:author"})");
  Txn txn = must(store->begin_read());
  EXPECT_EQ(seqs_of(must(run_filter_query(*store, txn, f, 10, CancelToken()))),
            (std::vector<uint64_t>{seqs[0], seqs[2]}));
}

TEST_F(WalkRules, IdsAnswerWithoutBudgetOrCounters) {
  Bytes reaction = quick_record(alice, 7, 100, {}, "+");
  put({reaction});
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
  Scan scan;
  scan.table = store->tables.authors;
  std::string key;
  hex_decode_into(key, alice);
  scan.keys.push_back(key);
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
    must(w.put(store->tables.unlinked, key_view(native_key(seqs[5])), ""));
    must(w.del(store->tables.events, key_view(native_key(seqs[8]))));
    must(Txn::commit(std::move(w)));
  }
  Txn txn = must(store->begin_read());
  RecordReader reader = must(RecordReader::open(*store, txn));
  const std::vector<uint64_t> order = {seqs[4], seqs[3], seqs[2], seqs[9], seqs[8], seqs[7], seqs[6], seqs[5],
                                       seqs[6], 0, 99999, seqs[0], seqs[1], seqs[11], seqs[10]};
  for (uint64_t seq : order) {
    SCOPED_TRACE(seq);
    auto got = must(reader.read(seq));
    auto want = must(store->live_record(txn, seq));
    ASSERT_EQ(got.has_value(), want.has_value());
    if (got) {
      EXPECT_EQ(got->bytes, want->bytes);
    }
  }
}

// ---- REQ filter runs ----

void install_logger() {
  static bool done = [] {
    EXPECT_TRUE(log::setup("kavro_relay::query=error", false));
    return true;
  }();
  (void)done;
}

class ReqRuns : public WalkRules {
 protected:
  ReqRun req(Txn& txn, const Filter& f, uint64_t limit, uint64_t budget = kFilterExamineBudget,
             const CancelToken& token = CancelToken()) {
    QueryPlan plan = must(run_filter_plan(*store, txn, f));
    return must(run_req_filter(*store, txn, f, plan, limit, budget, token));
  }
  // The one result of a REQ for the kind 1 notes of `who`.
  QueryResult only_result(Txn& txn, const std::string& who) {
    ReqRun run = req(txn, filter_from_json(fmt::format(R"({{"authors":["{}"]}})", who)), 10);
    EXPECT_EQ(run.results.size(), 1u);
    if (run.results.empty()) std::abort();
    return std::move(run.results.front());
  }
  static bool held(const QueryResult& r) {
    return std::holds_alternative<std::shared_ptr<const JsonCacheEntry>>(r.body);
  }
  // Puts the record's entry in the store's cache, as an earlier answer would have.
  void cache(uint64_t seq, const Bytes& record) {
    auto e = std::make_shared<JsonCacheEntry>();
    e->record = record;
    e->json = std::make_shared<const std::string>(record_to_event_json(view_of(record)));
    store->json_cache().insert(seq, std::move(e));
  }
};

// The walk's rules as a REQ run meets them: what it holds before the final
// sort, what it examined and counted, and what the sort and cut keep.
TEST_F(ReqRuns, EdgeCasesOfTheWalk) {
  const uint32_t t = 1'700'000'000;
  struct Case {
    const char* name;
    std::string filter;
    std::vector<uint16_t> hidden_kinds;
    uint64_t limit;
    uint64_t budget;
    bool cancelled;
    // Stores the case's events; gives the seqs the final answer holds, in
    // order, or none when only the counts are checked.
    std::function<std::optional<std::vector<uint64_t>>()> store_events;
    uint64_t held, examined, counted;
  };
  const std::vector<Case> cases = {
      {"an event under two values of one tag condition is examined and answered once", R"({"#t":["x","y"]})",
       {}, 10, kFilterExamineBudget, false,
       [&]() -> std::optional<std::vector<uint64_t>> {
         return put({quick_record(alice, 1, t, {{"t", "x"}, {"t", "y"}}), quick_record(alice, 1, t - 1, {{"t", "y"}})});
       },
       2, 2, 2},
      {"limit 2 of five in one second: all five held, the two smallest ids kept", R"({"kinds":[1]})", {}, 2,
       kFilterExamineBudget, false,
       [&]() -> std::optional<std::vector<uint64_t>> {
         std::vector<Bytes> five = notes(5, t, alice);
         std::vector<uint64_t> seqs = put(five);
         put(notes(3, t - 10, alice));
         return smallest_ids(five, seqs, 2);
       },
       5, 5, 5},
      {"1500 in one second, limit 10: 1010 held, the ten smallest ids among them kept", R"({"kinds":[1]})", {}, 10,
       kFilterExamineBudget, false,
       [&]() -> std::optional<std::vector<uint64_t>> {
         std::vector<Bytes> many = notes(1500, t, alice);
         std::vector<uint64_t> seqs = put(many);
         // The walk holds the 1010 stored last (seq descending within the second).
         const std::vector<Bytes> held(many.end() - 1010, many.end());
         return smallest_ids(held, std::vector<uint64_t>(seqs.end() - 1010, seqs.end()), 10);
       },
       1010, 1010, 1010},
      {"past the budget: one more examined, the budget counted, what was found answered", "{}", {1}, 10, 1000, false,
       [&]() -> std::optional<std::vector<uint64_t>> {
         put(notes(1500, t, alice));
         return std::vector<uint64_t>{};
       },
       0, 1001, 1000},
      {"a cancelled token stops the walk at 256 examined, before that entry's record", R"({"kinds":[1]})", {}, 500,
       kFilterExamineBudget, true,
       [&]() -> std::optional<std::vector<uint64_t>> {
         put(notes(300, t, alice));
         return std::nullopt;
       },
       255, 256, 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A store of its own for each case.
    ScratchDir own;
    store = open_test_store(own.path());
    std::optional<std::vector<uint64_t>> want = c.store_events();
    {
    Filter f = filter_from_json(c.filter);
    f.hidden_kinds = c.hidden_kinds;
    CancelToken token;
    if (c.cancelled) token.cancel();
    Txn txn = must(store->begin_read());
    const uint64_t examined_before = query_counters().events_examined.load();
    const uint64_t cut_before = query_counters().filters_cut_short.load();
    ReqRun run = req(txn, f, c.limit, c.budget, token);
    EXPECT_EQ(run.results.size(), c.held);
    EXPECT_EQ(run.examined, c.examined);
    EXPECT_EQ(query_counters().events_examined.load() - examined_before, c.counted);
    // Counting a filter cut short is the caller's.
    EXPECT_EQ(query_counters().filters_cut_short.load(), cut_before);
    // Walk order: created_at descending, then seq descending.
    EXPECT_TRUE(std::is_sorted(run.results.begin(), run.results.end(), [](const QueryResult& a, const QueryResult& b) {
      return a.created_at != b.created_at ? a.created_at > b.created_at : a.seq > b.seq;
    }));
    sort_and_truncate_results(run.results, c.limit);
    if (want) {
      std::vector<uint64_t> got;
      for (const QueryResult& r : run.results) got.push_back(r.seq);
      EXPECT_EQ(got, *want);
    }
    }
    store.reset();
  }
}

TEST_F(ReqRuns, AnAnswerFillsTheCacheAndTheNextRunIsAnsweredFromIt) {
  std::vector<uint64_t> seqs = put({quick_record(alice, 1, 100, {}, "cached")});
  std::shared_ptr<const std::string> first;
  {
    Txn txn = must(store->begin_read());
    QueryResult r = only_result(txn, alice);
    EXPECT_FALSE(held(r));
    EventJson json = event_json_cached(std::move(r), *store, nullptr);
    ASSERT_EQ(json.outcome, EventJson::Outcome::ready);
    first = json.json;
    ASSERT_NE(store->json_cache().get(seqs[0]), nullptr);
    EXPECT_EQ(store->json_cache().get(seqs[0])->json, first);
  }
  // With the record gone from events (its index entries kept), only the
  // cache can answer: a hit doesn't read the store.
  {
    Txn w = must(store->envs->begin_write());
    must(w.del(store->tables.events, key_view(native_key(seqs[0]))));
    must(Txn::commit(std::move(w)));
  }
  Txn txn = must(store->begin_read());
  QueryResult r = only_result(txn, alice);
  EXPECT_TRUE(held(r));
  EventJson json = event_json_cached(std::move(r), *store, nullptr);
  ASSERT_EQ(json.outcome, EventJson::Outcome::ready);
  EXPECT_EQ(json.json, first);  // the same shared text, not a copy
}

// A hit is judged on the entry's record copy as the reader judges records:
// past its expiration, or hidden by a queued deletion, it is skipped although
// its JSON is still cached.
TEST_F(ReqRuns, AHeldEntryThatExpiredOrIsHiddenIsSkipped) {
  const uint32_t now = unix_now();
  const std::string carol = std::string(63, 'c') + "3", dave = std::string(63, 'd') + "4";
  const std::vector<Bytes> records = {
      quick_record(alice, 1, now - 200, {{"expiration", std::to_string(now - 5)}}, "expired"),
      quick_record(bob, 1, now - 200, {{"expiration", std::to_string(now + 3600)}}, "expires later"),
      quick_record(carol, 1, now - 200, {}, "hidden"),
      quick_record(dave, 1, now - 200, {}, "stays")};
  // Stored while the first still lived.
  std::vector<uint64_t> seqs = put(records, now - 100);
  for (size_t i = 0; i < records.size(); ++i) cache(seqs[i], records[i]);
  SeqsTarget picked;
  picked = SeqsTarget{seqs[2]};
  store->deletions().set_matcher(PendingMatcher::build({std::make_shared<const Spec>(Spec{1, seqs[3] + 1, std::move(picked)})}));

  Txn txn = must(store->begin_read());
  for (const auto& [who, kept] : std::vector<std::pair<std::string, bool>>{
           {alice, false}, {bob, true}, {carol, false}, {dave, true}}) {
    SCOPED_TRACE(who);
    ReqRun run = req(txn, filter_from_json(fmt::format(R"({{"authors":["{}"]}})", who)), 10);
    EXPECT_EQ(run.examined, 1u);
    ASSERT_EQ(run.results.size(), kept ? 1u : 0u);
    if (kept) {
      EXPECT_TRUE(held(run.results[0]));
    }
  }
}

TEST_F(ReqRuns, AnEntryOverAShardsLimitIsAnsweredButNeverCached) {
  // 5 MiB of content: its JSON and its record each fit a shard, the two together don't.
  std::string content;
  while (content.size() < 5 * 1048576) content += "words and more words ";
  std::vector<uint64_t> seqs = put({quick_record(alice, 1, 100, {}, content), quick_record(bob, 1, 100, {}, "small")});
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    Txn txn = must(store->begin_read());
    QueryResult r = only_result(txn, alice);
    EXPECT_FALSE(held(r));
    const size_t record_size = std::get<RecordView>(r.body).bytes.size();
    EventJson json = event_json_cached(std::move(r), *store, nullptr);
    ASSERT_EQ(json.outcome, EventJson::Outcome::ready);
    EXPECT_GT(json.json->size() + record_size, JsonCache::kLimit);
    EXPECT_NE(json.json->find("words and more words"), std::string::npos);
    EXPECT_EQ(store->json_cache().get(seqs[0]), nullptr);
    EXPECT_EQ(store->json_cache().shard_total(seqs[0] % JsonCache::kShards), 0u);
  }
  Txn txn = must(store->begin_read());
  (void)event_json_cached(only_result(txn, bob), *store, nullptr);
  EXPECT_NE(store->json_cache().get(seqs[1]), nullptr);
}

// A protected event the connection may not see gives `restricted` whether it
// came from the cache or the store; its author sees it, and so does anyone
// when no kind is protected.
TEST_F(ReqRuns, ProtectedEventsAreRestrictedOnBothPaths) {
  std::vector<uint64_t> seqs = put({quick_record(alice, 4, 100, {}, "for alice's eyes")});
  Visibility stranger{std::make_shared<const std::vector<uint16_t>>(std::vector<uint16_t>{4}), {}};
  Visibility author = stranger;
  std::string alice_key;
  hex_decode_into(alice_key, alice);
  author.authenticated.emplace_back();
  std::memcpy(author.authenticated[0].data(), alice_key.data(), 32);
  for (bool from_cache : {false, true}) {
    SCOPED_TRACE(from_cache ? "held entry" : "stored record");
    Txn txn = must(store->begin_read());
    QueryResult r = only_result(txn, alice);
    EXPECT_EQ(held(r), from_cache);
    EXPECT_EQ(event_json_cached(r, *store, &stranger).outcome, EventJson::Outcome::restricted);
    EXPECT_EQ(event_json_cached(r, *store, &author).outcome, EventJson::Outcome::ready);
    // The first run's visible answer is what fills the cache.
    EventJson open = event_json_cached(std::move(r), *store, nullptr);
    EXPECT_EQ(open.outcome, EventJson::Outcome::ready);
    EXPECT_NE(store->json_cache().get(seqs[0]), nullptr);
  }
}

// A stored record whose rendering would leave something out is not sent as
// if it were the signed event: both renderers give `damaged`, log one ERROR
// line naming the seq, and cache nothing.
TEST_F(ReqRuns, ARecordThatCannotBeRenderedFaithfullyIsLeftOutAndNeverCached) {
  install_logger();
  const Bytes damaged = quick_record(alice, 1, 100, {{"t", "\xff"}, {"t", "fine"}}, "note");
  {
    bool complete = true;
    record_to_event_json(view_of(damaged), &complete);
    ASSERT_FALSE(complete) << "the record is meant to render incomplete";
  }
  std::vector<uint64_t> seqs = put({damaged});
  Txn txn = must(store->begin_read());
  QueryResult r = only_result(txn, alice);
  const RecordView record = std::get<RecordView>(r.body);

  testing::internal::CaptureStdout();
  EventJson cached = event_json_cached(std::move(r), *store, nullptr);
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(cached.outcome, EventJson::Outcome::damaged);
  EXPECT_EQ(cached.json, nullptr);
  EXPECT_EQ(store->json_cache().get(seqs[0]), nullptr);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find("ERROR"), std::string::npos) << log;
  EXPECT_NE(log.find("kavro_relay::query"), std::string::npos) << log;
  EXPECT_NE(log.find("seq " + std::to_string(seqs[0])), std::string::npos) << log;

  testing::internal::CaptureStdout();
  EventJson direct = event_json_for(store->json_cache(), seqs[0], record);
  log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(direct.outcome, EventJson::Outcome::damaged);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_EQ(store->json_cache().get(seqs[0]), nullptr);
}

TEST_F(ReqRuns, EventJsonForTakesTheCachedTextButNeverCaches) {
  std::vector<uint64_t> seqs = put({quick_record(alice, 1, 100, {}, "one"), quick_record(bob, 1, 100, {}, "two")});
  Txn txn = must(store->begin_read());
  std::vector<StoredMatch> matches =
      must(run_filter_query(*store, txn, filter_from_json(R"({"kinds":[1]})"), 10, CancelToken()));
  ASSERT_EQ(matches.size(), 2u);
  for (const StoredMatch& m : matches) {
    EventJson json = event_json_for(store->json_cache(), m.seq, m.record);
    ASSERT_EQ(json.outcome, EventJson::Outcome::ready);
    EXPECT_EQ(*json.json, record_to_event_json(m.record));
    EXPECT_EQ(store->json_cache().get(m.seq), nullptr);
  }
  // Once a REQ answer cached one, its shared text is what is given.
  (void)event_json_cached(only_result(txn, alice), *store, nullptr);
  auto entry = store->json_cache().get(seqs[0]);
  ASSERT_NE(entry, nullptr);
  const StoredMatch& first = matches[0].seq == seqs[0] ? matches[0] : matches[1];
  EXPECT_EQ(event_json_for(store->json_cache(), seqs[0], first.record).json, entry->json);
}

}  // namespace
}  // namespace kavro
