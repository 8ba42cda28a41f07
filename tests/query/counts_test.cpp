// Counting: every filter shape of the seeded stores against brute-force
// oracles, in every memtable state, with the route each one took (index
// routes count what the indexes list, record routes what clients may see);
// the fast path's rules; the walk's and the candidates' limits at their
// boundaries; cancellation; the ids route's liveness and visibility; tag
// references, engagement and zap keys; and the registers against nostr-tools.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <set>

#include "base/endian.h"
#include "base/text.h"
#include "json/json.h"
#include "query/count_scans.h"
#include "query/counters.h"
#include "query/counts.h"
#include "query/plan.h"
#include "query/search_port.h"
#include "record/tag_value.h"
#include "store/store.h"
#include "support/events.h"
#include "support/fake_search_port.h"
#include "support/node_script.h"
#include "support/query_oracle.h"
#include "support/scratch_dir.h"
#include "support/seed.h"
#include "support/store_fixture.h"
#include "support/test_store.h"

namespace kavro {
namespace {

// The open end of the time range: the tests compare a filter's until with it to recognise a filter
// without an upper bound, and pass it to walks that should not stop early.
constexpr uint32_t kUntilMax = std::numeric_limits<uint32_t>::max();

// Sorting makes the set comparable with an expected vector. No duplicates need removing here,
// since a set holds a seq once.
std::vector<uint64_t> sorted(const MatchSet& set) {
  std::vector<uint64_t> out(set.begin(), set.end());
  std::sort(out.begin(), out.end());
  return out;
}

// Expected lists joined from several filters can name a seq twice, so this one also drops repeats:
// {5, 3, 5} becomes {3, 5}. The sort has to come first because std::unique removes only adjacent
// equals.
std::vector<uint64_t> sorted(std::vector<uint64_t> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

const char* route_name(MatchRoute r) {
  switch (r) {
    case MatchRoute::ids: return "ids";
    case MatchRoute::search: return "search";
    case MatchRoute::exact_scan: return "exact scan";
    case MatchRoute::checked_scan: return "checked scan";
  }
  return "?";
}

// A search can be present without terms, when it holds only parts such as pow:3. Such a filter
// still goes through the plan checks, while the fast path declines on f.search alone.
bool has_words(const Filter& f) { return f.search && !f.search->terms.empty(); }

// ---- against the oracles ----

// What a shape must count, and by which route: ids and plans that aren't
// exact read live records; an exact plan counts what its index lists, so
// expired events not yet swept and events a queued deletion hides are in.
struct Expected {
  MatchRoute route;
  std::vector<uint64_t> seqs;
};

// The route is derived in the same order as the counting code is expected to take it: ids win over
// any plan, then the plan's exact flag decides. The flag is read from the plan itself, so the
// comparison is about what that choice must yield.
Expected expected_of(const Store& store, Txn& txn, const Filter& f, uint32_t now) {
  MatchRoute route = MatchRoute::ids;
  if (!f.ids) route = must(run_filter_plan(store, txn, f)).exact ? MatchRoute::exact_scan : MatchRoute::checked_scan;
  // Only the live oracle is given now. The exact one leaves expiry out, because an index entry is
  // counted until it is removed.
  std::vector<uint64_t> seqs = route == MatchRoute::exact_scan
                                   ? oracle_all_seqs(store, txn, f)
                                   : oracle_seqs(store, txn, f, std::numeric_limits<uint64_t>::max(), now);
  return {route, sorted(std::move(seqs))};
}

// Each shape is counted three ways: as a set, through the fast path, and by a range count where
// the plan allows one. Each result is held against a brute-force list. The shapes are then counted
// again in groups of three into one shared set.
TEST(CountOracle, EveryShapeCountsWhatItsRouteSeesInEveryStoreState) {
  const uint64_t seed = test::test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (rerun with KAVRO_SEED)");
  for (StoreState state : {StoreState::merged, StoreState::layered, StoreState::mid_merge}) {
    SCOPED_TRACE(state_name(state));
    ScratchDir dir;
    SeededStore s = build_seeded_store(dir.path(), seed, state);
    const Store& store = *s.store;
    std::vector<FilterShape> shapes = filter_shapes(s);
    // The empty filter is added so that a scan without any condition is covered too.
    shapes.push_back({"everything", filter_from_json("{}")});
    const uint32_t now = unix_now();

    // The routes taken are gathered over all shapes and compared after the loop, so a change to
    // the seeded shapes that stops covering a route fails the test instead of passing quietly.
    std::set<MatchRoute> routes;
    std::set<FastCountRoute> fast_routes;
    const test::FakeSearchPort index;
    size_t declined = 0, nonempty = 0, searched = 0;
    // Holds pointers into shapes, so shapes must not grow or be reordered from here on. The
    // filters they point at have already lost their limit by the time they are counted again.
    std::vector<std::pair<const FilterShape*, Expected>> counted;
    for (FilterShape& shape : shapes) {
      SCOPED_TRACE(shape.name);
      Filter& f = shape.filter;
      f.limit.reset();  // counts have no limit
      Txn txn = must(store.begin_read());
      MatchSet set;
      MatchRoute route{};
      Status st = collect_matching_seqs(store, txn, nullptr, f, nullptr, CancelToken(), set, &route);
      if (has_words(f)) {
        // Search off: words find nothing. With an index its answer is the
        // count (the stand-in's: every live match, words tested on records).
        ASSERT_TRUE(st.ok()) << st.error().message();
        EXPECT_EQ(route, MatchRoute::search);
        EXPECT_TRUE(set.empty());
        // The same set is used again, which works because the line before showed the call without
        // an index left it empty.
        ASSERT_TRUE(collect_matching_seqs(store, txn, &index, f, nullptr, CancelToken(), set, &route).ok());
        EXPECT_EQ(route, MatchRoute::search);
        EXPECT_EQ(sorted(set), sorted(oracle_seqs(store, txn, f, std::numeric_limits<uint64_t>::max(), now)));
        ++searched;
        // Searched shapes stay out of counted: the shared-set check at the end passes no index, so
        // their words would add nothing there.
        continue;
      }
      ASSERT_TRUE(st.ok()) << st.error().message();
      const Expected want = expected_of(store, txn, f, now);
      EXPECT_EQ(route, want.route) << route_name(route);
      EXPECT_EQ(sorted(set), want.seqs) << route_name(route);
      routes.insert(route);
      if (!want.seqs.empty()) ++nonempty;
      counted.push_back({&shape, want});

      // The fast path, with a budget no shape reaches: it answers exactly the
      // exact, disjoint plans without ids or search, and counts what they list.
      FastCountRoute fast_route{};
      // count_filter takes the store and not this transaction. The two can be compared because
      // nothing writes to the store during the loop.
      auto fast = count_filter(store, {f}, 1'000'000, &fast_route);
      ASSERT_TRUE(fast.ok()) << fast.error().message();
      bool answerable = !f.ids && !f.search;
      // Stays empty for filters with ids or any search part, which is what later keeps them away
      // from the range count check.
      std::optional<QueryPlan> plan;
      if (answerable) {
        plan = must(run_filter_plan(store, txn, f));
        // Stored totals per key can stand in for a walk only if no value has to be tested. A time
        // bound or a kinds list left over in the plan means looking at values one by one, so
        // either one rules the totals out.
        const bool whole_time = f.since == 0 && f.until == kUntilMax && !plan->kinds;
        // A tag filter's answer must carry registers, and those belong to whole keys of the tags
        // table. A tag filter with a time bound, or one planned on another table, is therefore
        // declined even though its plan is exact and disjoint.
        answerable = plan->exact && plan->disjoint &&
                     (!f.first_tag || (plan->table == store.tables.tags && whole_time));
        if (answerable) {
          ASSERT_TRUE(*fast);
          EXPECT_EQ((*fast)->count, want.seqs.size());
          EXPECT_EQ(fast_route, whole_time ? FastCountRoute::value_counts : FastCountRoute::range_count);
          // An answered count has registers exactly when the filter names a tag; a count by kind
          // or author alone has none.
          EXPECT_EQ((*fast)->hll.has_value(), f.first_tag.has_value());
          fast_routes.insert(fast_route);
        }
      }
      if (!answerable) {
        EXPECT_FALSE(*fast);
        ++declined;
      }
      // A range count over a disjoint exact plan agrees with the set.
      if (plan && plan->exact && plan->disjoint) {
        // This check needs a disjoint plan because the range count adds up index values: an event
        // listed under two keys would be added twice, where the set holds it once.
        uint64_t n = 0;
        ASSERT_TRUE(count_filter_scan(txn, f.since, f.until, *plan, CancelToken(), n).ok());
        EXPECT_EQ(n, want.seqs.size());
      }
    }
    // The search route is missing from the expected set because searched shapes leave the loop
    // before their route is recorded.
    EXPECT_EQ(routes, (std::set<MatchRoute>{MatchRoute::ids, MatchRoute::exact_scan, MatchRoute::checked_scan}));
    EXPECT_EQ(fast_routes, (std::set<FastCountRoute>{FastCountRoute::value_counts, FastCountRoute::range_count}));
    EXPECT_GT(declined, 0u);
    // These lower bounds keep the test from passing on empty sets compared with empty sets.
    EXPECT_GT(nonempty, 25u);
    EXPECT_GT(searched, 0u);

    // Several filters fill one set: an event matched by two counts once.
    Txn txn = must(s.store->begin_read());
    // Groups don't overlap, and a remainder of one or two shapes is left out: with 8 shapes the
    // groups start at 0 and 3, and the last two are skipped.
    for (size_t i = 0; i + 2 < counted.size(); i += 3) {
      MatchSet set;
      std::vector<uint64_t> want;
      std::string names;
      for (size_t j = i; j < i + 3; ++j) {
        // The set is deliberately not cleared between the three calls, since adding to what is
        // already there is the behaviour under test.
        ASSERT_TRUE(collect_matching_seqs(store, txn, nullptr, counted[j].first->filter, nullptr, CancelToken(), set)
                        .ok());
        want.insert(want.end(), counted[j].second.seqs.begin(), counted[j].second.seqs.end());
        names += counted[j].first->name + "; ";
      }
      EXPECT_EQ(sorted(set), sorted(want)) << names;
    }
  }
}

// ---- small stores ----

class Counts : public StoreTest {
 protected:
  // Index values written straight into LMDB, under one key, ascending.
  void write_values(Table table, std::string_view key, const std::vector<std::string>& values) {
    Txn w = must(store->envs->begin_write());
    // MDB_APPENDDUP makes LMDB skip the search for the position and refuse a value that doesn't
    // sort after the last one under the key. Callers must therefore pass ascending values that
    // also lie above those already written there.
    for (const std::string& v : values) must(w.put(table, key, v, MDB_APPENDDUP));
    must(Txn::commit(std::move(w)));
  }
  // Parses the filters and hands them over with the caller's budget. A decline comes back as an ok
  // result holding no value, so callers have to test both levels.
  Result<std::optional<CountResult>> fast(const std::vector<std::string>& jsons, uint64_t budget,
                                          FastCountRoute* route = nullptr) {
    std::vector<Filter> filters;
    for (const std::string& j : jsons) filters.push_back(filter_from_json(j));
    return count_filter(*store, filters, budget, route);
  }
  // Opens a new read transaction on each call, so it sees whatever was written before it. It
  // passes no search index and doesn't clear the set: a test that wants a fresh count clears it
  // first.
  Status collect(const Filter& f, MatchSet& set, const Visibility* visibility = nullptr,
                 const CancelToken& token = CancelToken(), MatchRoute* route = nullptr) {
    Txn txn = must(store->begin_read());
    return collect_matching_seqs(*store, txn, nullptr, f, visibility, token, set, route);
  }
};

std::string id_hex(const Bytes& record) { return to_hex(view_of(record).id(), 32); }

// Turns 64 hex digits into the 32 raw bytes that index keys and the registers work on.
std::string pubkey_bytes(const std::string& hex) {
  std::string out;
  hex_decode_into(out, hex);
  return out;
}

// The layout of a value in the authors index: time and seq as in other indexes, then the kind as
// two big-endian bytes. With the kind inside the value, a walk can test kinds without reading the
// record.
std::string author_value(uint32_t created_at, uint64_t seq, uint16_t kind) {
  std::string v = IndexValue{created_at, seq}.encode();
  append_u16be(v, kind);
  return v;
}

TEST_F(Counts, TheFastPathAnswersOnlyExactDisjointSingleFiltersWithinItsBudget) {
  std::vector<Bytes> records;
  // Five notes at times 1000 to 1004; with bob's at 1010 the kind 1 key holds six values, which is
  // the figure the budgets below are set around.
  for (uint32_t i = 0; i < 5; ++i) records.push_back(quick_record(alice, 1, 1000 + i, {{"t", "x"}}, fmt::format("n{}", i)));
  records.push_back(quick_record(bob, 1, 1010, {{"t", "y"}}, "bob"));
  const std::string target = id_hex(records[0]);
  // Three authors react to the first note, so the key for this e value and kind 7 holds three
  // values, and its registers have three authors to take in.
  for (const std::string& who : {alice, bob, carol})
    records.push_back(quick_record(who, 7, 1020, {{"e", target}, {"p", alice}}, "+"));
  put(records);
  const std::string ids = fmt::format(R"({{"ids":["{}"]}})", target);
  const std::string reactions = fmt::format(R"({{"#e":["{}"],"kinds":[7]}})", target);
  // Differs from the filter above only in since 1. That excludes none of the events, but it is no
  // longer the whole time range, so totals and registers of the whole key don't apply.
  const std::string reactions_since = fmt::format(R"({{"#e":["{}"],"kinds":[7],"since":1}})", target);

  struct Case {
    const char* name;
    std::vector<std::string> filters;
    uint64_t budget;
    std::optional<FastCountRoute> route;  // none: declined
    uint64_t count = 0;
  };
  // The budget is held against the values under the key, not against the matches. Since 1003
  // matches three notes (1003, 1004, 1010) but needs a budget of 6, and 5 declines. Whole-key
  // totals pass with a budget of 1, unless registers must be computed from the three reactions:
  // then 3 is enough and 2 is not.
  const Case cases[] = {
      {"two filters", {R"({"kinds":[1]})", R"({"kinds":[7]})"}, 100, std::nullopt},
      {"ids", {ids}, 100, std::nullopt},
      {"a search part", {R"({"kinds":[1],"search":"pow:3"})"}, 100, std::nullopt},
      {"never", {R"({"kinds":[1],"since":2000,"until":1000})"}, 100, std::nullopt},
      {"budget 0", {R"({"kinds":[1]})"}, 0, std::nullopt},
      {"value counts whatever they hold", {R"({"kinds":[1]})"}, 1, FastCountRoute::value_counts, 6},
      {"an author's kind", {fmt::format(R"({{"authors":["{}"],"kinds":[1]}})", alice)}, 1,
       FastCountRoute::value_counts, 5},
      {"a range count within the budget", {R"({"kinds":[1],"since":1003})"}, 6, FastCountRoute::range_count, 3},
      {"a range count over the budget", {R"({"kinds":[1],"since":1003})"}, 5, std::nullopt},
      {"until", {R"({"kinds":[1],"until":1001})"}, 6, FastCountRoute::range_count, 2},
      {"a tag with two values: not disjoint", {R"({"#t":["x","y"]})"}, 100, std::nullopt},
      {"a tag and an author: not exact", {fmt::format(R"({{"authors":["{}"],"#t":["x"]}})", alice)}, 100,
       std::nullopt},
      {"registers computed within the budget", {reactions}, 3, FastCountRoute::value_counts, 3},
      {"registers to compute over the budget", {reactions}, 2, std::nullopt},
      {"registers with a time bound", {reactions_since}, 100, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FastCountRoute route{};
    auto got = fast(c.filters, c.budget, &route);
    ASSERT_TRUE(got.ok()) << got.error().message();
    // Declining is not an error: the result is ok and empty, and the caller is left to count
    // another way.
    ASSERT_EQ(got->has_value(), c.route.has_value());
    if (!c.route) continue;
    EXPECT_EQ(route, *c.route);
    EXPECT_EQ((*got)->count, c.count);
    EXPECT_EQ((*got)->hll.has_value(), c.filters[0].find("#e") != std::string::npos);
  }

  // The registers: the three reacting authors at the target's offset.
  Hll want;
  for (const std::string& who : {alice, bob, carol})
    want.add(reinterpret_cast<const uint8_t*>(pubkey_bytes(who).data()), Hll::offset_of_value(target));
  auto got = fast({reactions}, 3);
  ASSERT_TRUE(got.ok() && *got && (*got)->hll);
  EXPECT_EQ(*(*got)->hll, want);

  // Stored registers cost nothing, and are what the count carries.
  Hll stored;
  // An author who reacted to nothing, at a fixed offset, so these registers can't be mistaken for
  // ones computed from the three reactions.
  stored.add(reinterpret_cast<const uint8_t*>(std::string(32, '\x01').data()), 8);
  // The key the reactions filter scans: tag name, value and kind 7. Registers are stored under the
  // same key as the index values they sum up.
  const std::string key = tags_key("e", TagValue::key_from_text(target), uint16_t{7});
  {
    Txn w = must(store->envs->begin_write());
    must(w.put(store->tables.hll, key, stored.bytes()));
    must(Txn::commit(std::move(w)));
  }
  // A budget of 1 is too small to compute registers from three reactions, as the table above shows
  // with 2. An answer here means the stored ones were used.
  got = fast({reactions}, 1);
  ASSERT_TRUE(got.ok() && *got && (*got)->hll);
  EXPECT_EQ((*got)->count, 3u);
  EXPECT_EQ(*(*got)->hll, stored);
  // A stored value of another length counts as zeros; so does a scan without keys.
  {
    Txn w = must(store->envs->begin_write());
    // One byte short of the 256 registers, and filled with non-zero bytes, so reading it in spite
    // of its length would show up as a difference from empty registers.
    must(w.put(store->tables.hll, key, std::string(255, '\x07')));
    must(Txn::commit(std::move(w)));
  }
  got = fast({reactions}, 1);
  ASSERT_TRUE(got.ok() && *got && (*got)->hll);
  EXPECT_EQ(*(*got)->hll, Hll());
  Txn txn = must(store->begin_read());
  // The scan has no keys, so there is nothing to merge and the registers stay empty.
  EXPECT_EQ(must(index_registers(*store, txn, Scan{{}, std::nullopt, store->tables.tags, true, true})), Hll());
}

// The walk limit, with values written straight into the indexes (no record
// stands behind them: the walks read none).
TEST_F(Counts, AWalkLooksAtTwoMillionValuesAndRefusesTheNext) {
  // kinds [1]: one key of 2,000,000 values, all inside since = 1.
  const std::string kind1 = std::string("\x00\x01", 2);
  std::vector<std::string> values;
  values.reserve(kCountWalkLimit + 1);
  // 64 values share each second and the seq rises throughout, so the encoded values ascend as
  // write_values needs. Times run from 1 to 31250 (1 + 1,999,999 / 64), all inside since 1.
  for (uint64_t i = 0; i < kCountWalkLimit; ++i) values.push_back(IndexValue{static_cast<uint32_t>(1 + i / 64), i + 1}.encode());
  write_values(store->tables.kinds, kind1, values);
  const std::string ranged = R"({"kinds":[1],"since":1})";

  FastCountRoute route{};
  // The budget lies above the number of values, so the walk's own limit is what is being tested
  // here and not the budget.
  auto got = fast({ranged}, 3'000'000, &route);
  ASSERT_TRUE(got.ok() && *got) << (got.ok() ? "declined" : got.error().message());
  EXPECT_EQ(route, FastCountRoute::range_count);
  EXPECT_EQ((*got)->count, kCountWalkLimit);
  MatchSet set;
  ASSERT_TRUE(collect(filter_from_json(ranged), set).ok());
  EXPECT_EQ(set.size(), kCountWalkLimit);

  // The time just below the maximum sorts this value after all the others and keeps it inside the
  // range, making it the 2,000,001st value the walk meets.
  write_values(store->tables.kinds, kind1, {IndexValue{kUntilMax - 1, kCountWalkLimit + 1}.encode()});
  got = fast({ranged}, 3'000'000);
  ASSERT_FALSE(got.ok());
  // Past the limit the fast path fails with an error, where exceeding a budget only makes it
  // decline.
  EXPECT_TRUE(TooExpensive::is(got.error()));
  set.clear();
  Status st = collect(filter_from_json(ranged), set);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(TooExpensive::is(st.error()));
  // Over the whole time range the value count answers without a walk.
  got = fast({R"({"kinds":[1]})"}, 1, &route);
  ASSERT_TRUE(got.ok() && *got);
  EXPECT_EQ(route, FastCountRoute::value_counts);
  EXPECT_EQ((*got)->count, kCountWalkLimit + 1);
  // The walk is bounded whatever the budget: below it the fast path declines.
  got = fast({ranged}, kCountWalkLimit);
  // There are now 2,000,001 values against a budget of 2,000,000. The budget is tested before the
  // walk starts, so the result is an ordinary decline and not TooExpensive.
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(*got);
}

// The limit is on values looked at, summed over the keys of a scan. The two keys together hold
// exactly 2,000,000 values at first, one of them of a kind that isn't asked for.
TEST_F(Counts, ValuesOfOtherKindsCountTowardTheLimitOverAllKeysButAreNotCounted) {
  // An authors scan of two keys with kinds [1]: 1,000,000 values of kind 1
  // under the first, 999,999 of kind 1 and one of kind 7 under the second.
  const std::string p1 = pubkey_bytes(alice), p2 = pubkey_bytes(bob);
  std::vector<std::string> values;
  for (uint64_t i = 0; i < 1'000'000; ++i) values.push_back(author_value(100, i + 1, 1));
  write_values(store->tables.authors, p1, values);
  values.clear();
  // These seqs start at 2,000,000, clear of the first key's 1 to 1,000,000. With no seq under both
  // keys, the set's size must equal the sum of the values.
  for (uint64_t i = 0; i < 999'999; ++i) values.push_back(author_value(100, 2'000'000 + i, 1));
  // The later time makes this the last value under the key, so an until of 150 can cut it off
  // without losing any other.
  values.push_back(author_value(200, 3'000'000, 7));
  write_values(store->tables.authors, p2, values);

  const Scan scan{{p1, p2}, std::vector<uint16_t>{1}, store->tables.authors, true, true};
  Txn txn = must(store->begin_read());
  uint64_t n = 0;
  ASSERT_TRUE(count_filter_scan(txn, 0, kUntilMax, scan, CancelToken(), n).ok());
  EXPECT_EQ(n, 1'999'999u);
  MatchSet set;
  // Filling a set follows the same rules as the plain count: the kind 7 value uses up the limit
  // but never enters the set.
  ASSERT_TRUE(count_scan_set(txn, 0, kUntilMax, scan, CancelToken(), set).ok());
  EXPECT_EQ(set.size(), 1'999'999u);
  EXPECT_FALSE(set.contains(3'000'000));
  // Bounds on the second keep the kind 7 value out of the walk.
  n = 0;
  ASSERT_TRUE(count_filter_scan(txn, 0, 150, scan, CancelToken(), n).ok());
  EXPECT_EQ(n, 1'999'999u);
  // since above until walks nothing.
  n = 0;
  ASSERT_TRUE(count_filter_scan(txn, 200, 100, scan, CancelToken(), n).ok());
  EXPECT_EQ(n, 0u);

  // One more value that won't be counted brings the walk to 2,000,001 and over the limit, which
  // shows that the limit is on the work done and not on the result.
  write_values(store->tables.authors, p2, {author_value(300, 3'000'001, 7)});
  // A new transaction is needed: the one opened earlier keeps its snapshot from before this write.
  Txn after = must(store->begin_read());
  n = 0;
  Status st = count_filter_scan(after, 0, kUntilMax, scan, CancelToken(), n);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(TooExpensive::is(st.error()));
  // Walking only the second key stays far below.
  const Scan second{{p2}, std::vector<uint16_t>{7}, store->tables.authors, true, true};
  n = 0;
  // The second key holds 1,000,001 values, about half the limit. Two of them are of kind 7, at
  // times 200 and 300.
  ASSERT_TRUE(count_filter_scan(after, 0, kUntilMax, second, CancelToken(), n).ok());
  EXPECT_EQ(n, 2u);
  // An empty kinds list counts nothing but still looks at every value.
  const Scan none{{p2}, std::vector<uint16_t>{}, store->tables.authors, true, true};
  // An empty kinds list is not the same as no list: it lets no kind through, where a missing one
  // would let all of them through.
  n = 0;
  ASSERT_TRUE(count_filter_scan(after, 0, kUntilMax, none, CancelToken(), n).ok());
  EXPECT_EQ(n, 0u);
}

// The walk looks at the token only at certain points, so one fired beforehand still lets some
// values be counted. Keys of 3 and 300 values lie on either side of the 256-value step.
TEST_F(Counts, AFiredTokenCancelsAfterTheKeyOrAtTwoHundredFiftySixValues) {
  std::vector<Bytes> few, many;
  for (int i = 0; i < 3; ++i) few.push_back(quick_record(alice, 7, 1000 + i, {}, fmt::format("r{}", i)));
  for (int i = 0; i < 300; ++i) many.push_back(quick_record(bob, 1, 1000 + i, {}, fmt::format("n{}", i)));
  put(few);
  put(many);
  // Fired before the walk begins, so the stopping point depends on where the walk checks the token
  // and not on timing.
  CancelToken fired;
  fired.cancel();
  struct Case {
    const char* json;
    uint64_t counted;  // before the walk stopped
    uint64_t all;      // with a token that didn't fire
  };
  // Three values end with their key before 256 is reached, so all 3 are counted. With 300, the
  // check inside the key stops at 256. In the last case the kind 1 key comes first and ends the
  // walk, so the three kind 7 values are added only in the unfired total of 303.
  const Case cases[] = {
      {R"({"kinds":[7]})", 3, 3},
      {R"({"kinds":[1]})", 256, 300},
      // kinds 1 then 7: the first key's walk ends it.
      {R"({"kinds":[1,7],"search":"nsfw:false"})", 256, 303},
  };
  // The layers' values, then LMDB's pages.
  for (bool merged : {false, true}) {
    SCOPED_TRACE(merged ? "merged" : "in layers");
    // The layers have to be tested first, because merging moves their values into LMDB for the
    // rest of the test.
    if (merged) must(store->memtable().merge_all(*store->envs, store->tables));
    for (const Case& c : cases) {
      SCOPED_TRACE(c.json);
      Filter f = filter_from_json(c.json);
      MatchSet set;
      Status st = collect(f, set, nullptr, fired);
      ASSERT_FALSE(st.ok());
      EXPECT_TRUE(Cancelled::is(st.error()));
      Txn txn = must(store->begin_read());
      uint64_t n = 0;
      st = count_filter_scan(txn, 0, kUntilMax, must(run_filter_plan(*store, txn, f)), fired, n);
      ASSERT_FALSE(st.ok());
      EXPECT_TRUE(Cancelled::is(st.error()));
      // The count so far is left in n even when the walk fails, which is how the stopping point
      // can be checked.
      EXPECT_EQ(n, c.counted);
      // Not fired, the same walks count everything.
      n = 0;
      ASSERT_TRUE(count_filter_scan(txn, 0, kUntilMax, must(run_filter_plan(*store, txn, f)), CancelToken(), n).ok());
      EXPECT_EQ(n, c.all);
    }
  }
}

// The candidates of a plan that isn't exact: created with a hidden kind,
// three real events among index values no record stands behind.
TEST_F(Counts, AScanThatIsNotExactChecksOneHundredThousandCandidatesAndRefusesMore) {
  // Their times, 50 to 52, sort before the made-up values at 1000, and the middle one has the kind
  // that will be hidden.
  std::vector<uint64_t> real = put({quick_record(alice, 1, 50, {}, "one"), quick_record(alice, 7, 51, {}, "seven"),
                                    quick_record(bob, 1, 52, {}, "two")});
  std::vector<std::string> fake;
  const uint64_t first_fake = 1'000'000;
  // Fills the index up to the limit with the three real events included: 99,997 made-up values and
  // 3 real ones make 100,000 candidates.
  for (uint64_t i = 0; fake.size() < kCountCandidateLimit - real.size(); ++i)
    fake.push_back(IndexValue{1000, first_fake + i}.encode());
  write_values(store->tables.created, kListKey, fake);
  Filter f = filter_from_json("{}");
  f.hidden_kinds = {7};

  // The counter keeps running across queries, so the test takes its value before the call and
  // compares the difference.
  QueryCounters& c = query_counters();
  const uint64_t before = c.events_examined.load();
  MatchSet set;
  MatchRoute route{};
  ASSERT_TRUE(collect(f, set, nullptr, CancelToken(), &route).ok());
  EXPECT_EQ(route, MatchRoute::checked_scan);
  EXPECT_EQ(sorted(set), (std::vector<uint64_t>{real[0], real[2]}));
  // A candidate without a record behind it still counts as examined, so the total is the full
  // limit although only two events matched.
  EXPECT_EQ(c.events_examined.load() - before, kCountCandidateLimit);

  // The next free seq after the made-up ones, at the same time, so it sorts last and becomes
  // candidate number 100,001.
  write_values(store->tables.created, kListKey, {IndexValue{1000, first_fake + fake.size()}.encode()});
  set.clear();
  Status st = collect(f, set);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(TooExpensive::is(st.error()));
  // A seq an earlier filter added is no candidate: one fewer fits again.
  set = {real[1]};
  // Of 100,001 index values, one is already in the set, which leaves 100,000 to check. The preset
  // seq belongs to the hidden kind 7 event, and it stays in the result because a count only adds
  // to the set.
  ASSERT_TRUE(collect(f, set).ok());
  EXPECT_EQ(sorted(set), (std::vector<uint64_t>{real[0], real[1], real[2]}));
}

// Ids lead straight to events without an index walk, so this route has to leave out expired,
// hidden and unlinked events by itself, and to apply the rest of the filter to each one.
TEST_F(Counts, TheIdsRouteCountsLiveMatchesAndRefusesAProtectedEventTheConnectionMayNotSee) {
  const uint32_t now = unix_now();
  const Bytes plain = quick_record(alice, 1, 1000, {}, "plain");
  const Bytes expired = quick_record(alice, 1, 1001, {{"expiration", std::to_string(now - 3600)}}, "expired");
  const Bytes hidden = quick_record(alice, 1, 1002, {}, "hidden");
  const Bytes unlinked = quick_record(alice, 1, 1003, {}, "unlinked");
  const Bytes other_kind = quick_record(alice, 7, 1004, {}, "+");
  const Bytes dm = quick_record(bob, 4, 1005, {{"p", carol}}, "secret");
  // The put is given a time two hours back, before the expiration of one hour ago, so the event is
  // still current at that time and expired when it is counted.
  std::vector<uint64_t> seqs = put({plain, expired, hidden, unlinked, other_kind, dm}, now - 7200);
  unlink(seqs[3]);
  hide(seqs[2]);
  // Builds a filter from the ids of the records and one further member. extra must not be empty,
  // since it follows a comma in the JSON.
  auto ids_of = [](const std::vector<const Bytes*>& records, const char* extra) {
    std::string list;
    for (const Bytes* r : records) list += (list.empty() ? "\"" : ",\"") + id_hex(*r) + "\"";
    return filter_from_json(fmt::format(R"({{"ids":[{}],{}}})", list, extra));
  };
  // Five ids of which one remains: the others drop out as expired, hidden, unlinked and of kind 7.
  const Filter notes = ids_of({&plain, &expired, &hidden, &unlinked, &other_kind}, R"("kinds":[1])");
  MatchSet set;
  MatchRoute route{};
  ASSERT_TRUE(collect(notes, set, nullptr, CancelToken(), &route).ok());
  EXPECT_EQ(route, MatchRoute::ids);
  EXPECT_EQ(sorted(set), (std::vector<uint64_t>{seqs[0]}));

  // since 0 changes nothing; it only fills the place of the further member.
  const Filter with_dm = ids_of({&plain, &dm}, R"("since":0)");
  auto protected_kinds = std::make_shared<const std::vector<uint16_t>>(std::vector<uint16_t>{4});
  struct Case {
    const char* who;
    std::vector<std::string> authenticated;
    bool restricted;
  };
  // The direct message is from bob with a p tag for carol, so authenticating as either of them
  // opens it. For others the whole count is refused and the event isn't silently left out, even
  // though the plain note could have been counted.
  const Case cases[] = {
      {"nobody", {}, true}, {"a stranger", {alice}, true}, {"the author", {bob}, false}, {"the recipient", {carol}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    Visibility v{protected_kinds, {}};
    for (const std::string& a : c.authenticated) v.authenticated.push_back(*parse_hex32(a));
    set.clear();
    Status st = collect(with_dm, set, &v);
    if (c.restricted) {
      ASSERT_FALSE(st.ok());
      EXPECT_TRUE(Restricted::is(st.error()));
    } else {
      ASSERT_TRUE(st.ok());
      EXPECT_EQ(sorted(set), (std::vector<uint64_t>{seqs[0], seqs[5]}));
    }
  }
  // Without a visibility every event may be seen.
  set.clear();
  ASSERT_TRUE(collect(with_dm, set).ok());
  EXPECT_EQ(set.size(), 2u);
}

// x lists one event and y lists both, so the walk meets three values for two events. The scan is
// exact but not disjoint: the set removes the repeat, and a plain sum would give 3.
TEST_F(Counts, AnEventUnderTwoOfAScansValuesIsCountedOnce) {
  std::vector<uint64_t> seqs = put({quick_record(alice, 1, 100, {{"t", "x"}, {"t", "y"}}),
                                    quick_record(alice, 1, 90, {{"t", "y"}})});
  MatchSet set;
  MatchRoute route{};
  ASSERT_TRUE(collect(filter_from_json(R"({"#t":["x","y"]})"), set, nullptr, CancelToken(), &route).ok());
  EXPECT_EQ(route, MatchRoute::exact_scan);
  EXPECT_EQ(sorted(set), sorted(seqs));
}

// A search index that answers every count with what the test sets, and
// keeps the filters it was asked to count.
class CountingPort final : public SearchPort {
 public:
  using Answer = std::function<Status(absl::flat_hash_set<uint64_t>&)>;
  // The answer is fixed when the port is made, so each test decides whether the index adds seqs,
  // refuses or fails.
  explicit CountingPort(Answer answer) : answer_(std::move(answer)) {}

  uint64_t indexed_up_to() const override { return 0; }
  const std::vector<uint16_t>& text_excluded_kinds() const override { return excluded_; }
  // Counting must go through add_search_matches. A count that asked for ranked hits would get this
  // error and fail its test.
  Result<std::vector<SearchHit>> search(const Store&, Txn&, const Filter&, uint64_t, uint32_t) const override {
    return Error("not a count");
  }
  // The filter is noted before the answer runs, so calls that fail are logged too.
  Status add_search_matches(const Store&, Txn&, const Filter& filter, absl::flat_hash_set<uint64_t>& seqs) const override {
    asked.push_back(filter.debug());
    return answer_(seqs);
  }

  // Mutable because the port's methods are const and the log still has to grow.
  mutable std::vector<std::string> asked;

 private:
  const std::vector<uint16_t> excluded_;
  const Answer answer_;
};

TEST_F(Counts, SearchWordsCountNothingWithoutAnIndexAndWhatTheIndexAddsWithOne) {
  const std::vector<uint64_t> seqs = put({quick_record(alice, 1, 100, {}, "hello world")});
  const Filter words = filter_from_json(R"({"search":"hello"})");
  Txn txn = must(store->begin_read());
  MatchSet set;
  MatchRoute route{};
  ASSERT_TRUE(collect_matching_seqs(*store, txn, nullptr, words, nullptr, CancelToken(), set, &route).ok());
  EXPECT_EQ(route, MatchRoute::search);
  EXPECT_TRUE(set.empty());

  // The index adds to the set the caller has filled so far.
  const CountingPort adds([](absl::flat_hash_set<uint64_t>& s) {
    s.insert(7);
    return Status();
  });
  // Starts with one seq the index won't name and one it will. 3 must survive and 7 must not appear
  // twice, so the set is the same afterwards.
  set = {3, 7};
  ASSERT_TRUE(collect_matching_seqs(*store, txn, &adds, words, nullptr, CancelToken(), set, &route).ok());
  EXPECT_EQ(sorted(set), (std::vector<uint64_t>{3, 7}));
  // Asked exactly once, with the filter unchanged.
  EXPECT_EQ(adds.asked, std::vector<std::string>{words.debug()});

  // Its refusals and errors are the count's.
  const CountingPort refuses([](absl::flat_hash_set<uint64_t>&) { return Status(TooExpensive::into_error()); });
  Status st = collect_matching_seqs(*store, txn, &refuses, words, nullptr, CancelToken(), set);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(TooExpensive::is(st.error()));
  const CountingPort fails([](absl::flat_hash_set<uint64_t>&) { return Status(Error("a segment could not be read")); });
  st = collect_matching_seqs(*store, txn, &fails, words, nullptr, CancelToken(), set);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "a segment could not be read");

  // Ids come first: their events are looked up, the index isn't asked.
  const Filter ids_and_words =
      filter_from_json(R"({"ids":[")" + id_hex(quick_record(alice, 1, 100, {}, "hello world")) + R"("],"search":"hello"})");
  // The port that always fails is passed on purpose: had the index been asked, the call would have
  // returned its error.
  set.clear();
  ASSERT_TRUE(collect_matching_seqs(*store, txn, &fails, ids_and_words, nullptr, CancelToken(), set, &route).ok());
  EXPECT_EQ(route, MatchRoute::ids);
  // The id comes from building the same record a second time, so this relies on equal arguments to
  // quick_record giving an equal id.
  EXPECT_EQ(sorted(set), seqs);
  // The one entry is from the failing call above, so the filter with ids added none.
  EXPECT_EQ(fails.asked.size(), 1u);
}

// The caller supplies the set, so it may hold seqs of events that have expired since they were
// counted. hll_of_seqs has to look at each event again before its author goes into the registers.
TEST_F(Counts, HllOfSeqsFeedsTheAuthorsOfLiveEventsOnly) {
  const uint32_t now = unix_now();
  const std::string value = std::string(64, 'e');
  std::vector<uint64_t> seqs =
      put({quick_record(alice, 7, 100, {{"e", value}}), quick_record(bob, 7, 101, {{"e", value}}),
           quick_record(carol, 7, 102, {{"e", value}, {"expiration", std::to_string(now - 10)}})},
          now - 100);
  Txn txn = must(store->begin_read());
  // Contains carol's expired reaction as well, so leaving her out is the work of hll_of_seqs
  // alone.
  const MatchSet set(seqs.begin(), seqs.end());
  Hll want;
  // The offset is derived from the tag value, so the expected registers must use the same value
  // that is passed to hll_of_seqs.
  for (const std::string& who : {alice, bob})
    want.add(reinterpret_cast<const uint8_t*>(pubkey_bytes(who).data()), Hll::offset_of_value(value));
  EXPECT_EQ(must(hll_of_seqs(*store, txn, value, set)), want);
}

// Comments are the e references of kinds 1 and 1111, reposts those of kinds 6 and 16, reactions
// those of kind 7, and the quote is the q reference. The kind 9735 event adds to none of these;
// the zap figures are read from the zaps table.
TEST_F(Counts, EngagementCountsTagReferencesByKindAndReadsTheZapTotals) {
  const std::string target = std::string(64, 'd');
  put({quick_record(alice, 1, 100, {{"e", target}}), quick_record(bob, 1111, 101, {{"e", target}}),
       quick_record(carol, 1, 102, {{"q", target}}), quick_record(alice, 6, 103, {{"e", target}}),
       quick_record(bob, 16, 104, {{"e", target}}), quick_record(carol, 7, 105, {{"e", target}}),
       quick_record(bob, 7, 106, {{"e", target}}), quick_record(alice, 9735, 107, {{"e", target}})});
  // The same target is needed in two forms: as a tag value for the references and as 32 raw bytes
  // for the zap totals.
  const std::string value = TagValue::key_from_text(target);
  const ZapTarget id = *parse_hex32(target);
  const ZapTarget address = std::string("30023:") + std::string(64, 'a') + ":my-article";
  // SHA-256 of "zaps of address 30023:aa..aa:my-article", computed apart.
  EXPECT_EQ(zap_target_key(address), pubkey_bytes("6cd6d58db56d53162c12b61c8b83e85e31567cfc80594b300bba171f54ddff79"));
  // An event id is already 32 bytes and serves as the key unchanged; an address, whose length
  // varies, is hashed to that size.
  EXPECT_EQ(zap_target_key(id), pubkey_bytes(target));

  struct Case {
    const char* name;
    std::string stored;  // the zaps value; empty: none
    uint64_t zap_cnt, zap_amount;
  };
  // Lays out a stored total: the count in 8 little-endian bytes, then the msat sum in 16. For
  // totals(3, 2500) byte 0 is 03, and bytes 8 and 9 are C4 09, since 2500 is 0x09C4.
  auto totals = [](uint64_t count, unsigned __int128 msat) {
    std::string v(24, '\0');
    for (int i = 0; i < 8; ++i) v[i] = static_cast<char>(count >> (8 * i));
    for (int i = 0; i < 16; ++i) v[8 + i] = static_cast<char>(static_cast<uint64_t>(msat >> (8 * i)) & 0xFF);
    return v;
  };
  // Amounts are stored in msat and reported in whole sats, rounded down: 2500 gives 2 and 999
  // gives 0. 2^100 msat is far more sats than 64 bits hold, so the result stays at the maximum. A
  // value that isn't exactly 24 bytes long reads as no zaps at all.
  const Case cases[] = {
      {"none", "", 0, 0},
      {"2500 msat", totals(3, 2500), 3, 2},
      {"999 msat", totals(1, 999), 1, 0},
      {"past 64 bits of sats", totals(9, static_cast<unsigned __int128>(1) << 100), 9,
       std::numeric_limits<uint64_t>::max()},
      {"23 bytes", totals(3, 2500).substr(0, 23), 0, 0},
      {"25 bytes", totals(3, 2500) + "x", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Txn w = must(store->envs->begin_write());
      // Removes the previous case's value first, so that a case that stores nothing really starts
      // from nothing.
      must(w.del(store->tables.zaps, zap_target_key(id)));
      if (!c.stored.empty()) must(w.put(store->tables.zaps, zap_target_key(id), c.stored));
      must(Txn::commit(std::move(w)));
    }
    Txn txn = must(store->begin_read());
    const EngagementRows rows = must(engagement_counters(*store, txn, "e", value, id));
    // The reference counts are the same in each case; only the two zap figures depend on the
    // stored value.
    const EngagementRows want = {{"comment_cnt", 2}, {"quote_cnt", 1},       {"repost_cnt", 2},
                                 {"reaction_cnt", 2}, {"zap_cnt", c.zap_cnt}, {"zap_amount", c.zap_amount}};
    EXPECT_EQ(rows, want);
  }
  Txn txn = must(store->begin_read());
  // One note, two reactions and one kind 9735 event make 4. The q reference, also of kind 1, isn't
  // counted under e.
  EXPECT_EQ(must(count_tag_references(*store, txn, "e", value, {1, 7, 9735})), 4u);
  EXPECT_EQ(must(count_tag_references(*store, txn, "e", value, {})), 0u);
}

// ---- registers against nostr-tools ----

std::string random_hex(std::mt19937_64& rng) {
  std::string s;
  // Four numbers of 16 digits give the 64 of an id or pubkey. The zero padding matters: a small
  // number would otherwise make the string too short.
  for (int i = 0; i < 4; ++i) s += fmt::format("{:016x}", rng());
  return s;
}

// Returns a pointer into obj, valid only as long as obj is, or null if there is no such member.
const json::Value* member(const json::Value& obj, std::string_view name) {
  for (const auto& m : obj.as_object())
    if (m.key == name) return &m.value;
  return nullptr;
}

// Tag values in lowercase hex, where the relay's offset rule and nostr-tools'
// agree, and a store without removals, whose stored registers only grew.
TEST_F(Counts, RegistersOfEAndPCountsAreNostrToolsRegistersOfTheSameAuthors) {
  const uint64_t seed = test::test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (rerun with KAVRO_SEED)");
  std::mt19937_64 rng(seed);
  struct Case {
    std::string tag, value, filter;
    std::vector<std::string> pubkeys;  // distinct
    bool stored = false;               // the key holds stored registers
    std::string ours = {};             // the registers the count gave, in hex
  };
  std::vector<Case> cases;
  uint32_t at = 1000;
  std::vector<Bytes> records;
  // The sizes run from a single author to far more than the 256 registers. Registers are expected
  // in the table only for the 3000 case; for the smaller ones the count has to compute them from
  // the index.
  for (size_t size : {1, 10, 300, 3000}) {
    Case c;
    c.tag = "e";
    c.value = random_hex(rng);
    c.stored = size >= 1000;
    for (size_t i = 0; i < size; ++i) {
      c.pubkeys.push_back(random_hex(rng));
      records.push_back(quick_record(c.pubkeys.back(), 7, at++, {{"e", c.value}}, "+"));
    }
    // The same author again changes nothing.
    records.push_back(quick_record(c.pubkeys[0], 7, at++, {{"e", c.value}}, "again"));
    c.filter = fmt::format(R"({{"#e":["{}"],"kinds":[7]}})", c.value);
    cases.push_back(std::move(c));
  }
  {
    // A p value under two kinds: two keys, their registers merged.
    Case c;
    c.tag = "p";
    c.value = random_hex(rng);
    // The kinds alternate, 250 events of each, and no author appears under both. The merged
    // registers must therefore match those of all 500 authors taken together.
    for (size_t i = 0; i < 500; ++i) {
      c.pubkeys.push_back(random_hex(rng));
      records.push_back(quick_record(c.pubkeys.back(), i % 2 ? 1 : 7, at++, {{"p", c.value}}, "p"));
    }
    c.filter = fmt::format(R"({{"#p":["{}"]}})", c.value);
    cases.push_back(std::move(c));
  }
  put(records);

  Txn txn = must(store->begin_read());
  std::string input = "[";
  for (Case& c : cases) {
    SCOPED_TRACE(c.filter);
    const std::string key7 = tags_key(c.tag, TagValue::key_from_text(c.value), uint16_t{7});
    // Checks that each case really runs the way it is meant to, with stored registers or with
    // computed ones.
    EXPECT_EQ(must(txn.get(store->tables.hll, key7)).has_value(), c.stored);
    auto fast = count_filter(*store, {filter_from_json(c.filter)}, 1'000'000);
    ASSERT_TRUE(fast.ok() && *fast && (*fast)->hll);
    // The e cases have one event more than they have authors, because the first author reacted
    // twice. The count is of events, the registers of authors.
    EXPECT_EQ((*fast)->count, c.pubkeys.size() + (c.tag == "e" ? 1 : 0));
    c.ours = (*fast)->hll->hex();
    // The registers of the events themselves agree.
    MatchSet set;
    ASSERT_TRUE(collect_matching_seqs(*store, txn, nullptr, filter_from_json(c.filter), nullptr, CancelToken(), set)
                    .ok());
    EXPECT_EQ(must(hll_of_seqs(*store, txn, c.value, set)).hex(), c.ours);

    // The JSON is put together by hand without escaping, which works because all the strings in it
    // are hex. The input begins with a bracket, so a size above 1 means an object came before and
    // a comma is needed.
    input += std::string(input.size() > 1 ? "," : "") + "{\"value\":\"" + c.value + "\",\"ours\":\"" + c.ours +
             "\",\"pubkeys\":[";
    for (size_t i = 0; i < c.pubkeys.size(); ++i) input += (i ? ",\"" : "\"") + c.pubkeys[i] + "\"";
    input += "]}";
  }
  input += "]";
  const std::filesystem::path file = dir.path() / "hll_cases.json";
  // The stream is a temporary that closes at the end of this statement, so the file is completely
  // written before the script opens it.
  std::ofstream(file) << input;

  const test::ScriptRun run = test::run_e2e_script("count_hll.mjs " + file.string());
  KAVRO_REQUIRE_SCRIPT_RAN(run);
  ASSERT_EQ(run.status, 0) << "node count_hll.mjs failed";
  // The script answers with one JSON line per case, in the order of the input. The loop stops at
  // whichever runs out first, and the final check on i catches missing lines.
  size_t start = 0, i = 0;
  while (start < run.out.size() && i < cases.size()) {
    size_t end = run.out.find('\n', start);
    // The last line may come without a newline; it then ends with the output.
    if (end == std::string::npos) end = run.out.size();
    auto v = json::parse(run.out.substr(start, end - start));
    start = end + 1;
    ASSERT_TRUE(v);
    const Case& c = cases[i++];
    SCOPED_TRACE(c.filter);
    // The registers must match digit for digit; the estimate below is only held to a tolerance.
    EXPECT_EQ(member(*v, "hll")->as_string(), c.ours);
    // 256 registers: a standard error of 1.04 / 16 = 6.5%; allow four of
    // them (three failed now and then on random keys whose registers matched
    // the reference's exactly).
    const double n = static_cast<double>(c.pubkeys.size());
    const double estimate = static_cast<double>(member(*v, "estimate")->as_number().u);
    // For small counts the relative bound would be too narrow, so at least 2 is allowed: 1 author
    // allows 2 off, 10 allow 2.6, and 3000 allow 780.
    EXPECT_LE(std::abs(estimate - n), std::max(2.0, 0.26 * n)) << estimate << " for " << n;
  }
  EXPECT_EQ(i, cases.size());
}

}  // namespace
}  // namespace kavro
