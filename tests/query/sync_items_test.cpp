// Negentropy item sets: collect_sync_items against the brute-force oracle on
// seeded stores, by every route (never, ids, limited, exhaustive), with the
// headers file off, on and covering every record, on and not covering, and
// with the seqs below or above the queued deletions' watermark; then the
// route's edge cases on small stores of their own.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/text.h"
#include "base/unix_now.h"
#include "deletion/pending/pending_deletion.h"
#include "headers/headers.h"
#include "query/plan.h"
#include "query/sync_items.h"
#include "store/old_headers.h"
#include "store/record_reads.h"
#include "support/events.h"
#include "support/query_oracle.h"
#include "support/scratch_dir.h"
#include "support/seed.h"
#include "support/store_access.h"
#include "support/test_store.h"

namespace kavro {
namespace {

using Items = std::vector<NegentropyItem>;

// Takes a copy and sorts that. Both sides of a comparison go through it, so the tests don't depend
// on the order in which a route yields its items.
Items sorted(Items items) {
  sort_sync_items(items);
  return items;
}

// An item is just the time and the 32-byte id, so two records compare equal here only if both
// agree.
NegentropyItem item_of_record(const RecordView& v) {
  NegentropyItem it;
  it.created_at = v.created_at();
  std::memcpy(it.id.data(), v.id(), 32);
  return it;
}

// What the set must be, from the oracle: the live matches (the newest
// `limit` when the limited route runs), and with a limit the oldest of them.
Items expected_items(const Store& store, Txn& txn, const Filter& f, uint64_t maximum, uint32_t now) {
  if (f.never) return {};
  // The limited route needs a limit no greater than the maximum, and no ids. With a maximum of
  // 100000, a limit of 5 takes it and a limit of 100001 does not: the oracle is then asked for
  // every match.
  const bool limited = !f.ids && f.limit && *f.limit <= maximum;
  Items out;
  for (uint64_t seq : oracle_seqs(store, txn, f, limited ? *f.limit : UINT64_MAX, now)) {
    auto record = must(linked_record(store.tables, txn, seq));
    out.push_back(item_of_record(*Record::decode_header(*record)));
  }
  out = sorted(std::move(out));
  // The items are sorted oldest first, so cutting the end keeps the oldest. This matters for ids
  // and for a limit above the maximum; on the limited route the oracle has already stopped at the
  // limit.
  if (f.limit && out.size() > *f.limit) out.resize(*f.limit);
  return out;
}

// Opens a new read transaction for each call and hands it over, so a call sees whatever was
// committed before it.
Result<Items> collect(Store& store, const Filter& f, uint64_t maximum = 1000000,
                      const std::optional<Visibility>& vis = std::nullopt, const CancelToken& token = CancelToken()) {
  return collect_sync_items(store, must(store.begin_read()), f, maximum, vis, token);
}

TEST(SyncItemsOracle, EveryRouteAgreesWithTheOracleWithHeadersOnAndOffAboveAndBelowTheWatermark) {
  const uint64_t seed = test::test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (rerun with KAVRO_SEED)");
  for (StoreState state : {StoreState::merged, StoreState::layered, StoreState::mid_merge}) {
    SCOPED_TRACE(state_name(state));
    ScratchDir dir;
    SeededStore s = build_seeded_store(dir.path(), seed, state);
    Store& store = *s.store;
    // Made once per store, by the first setup that wants it, and held here so that it can be
    // attached again after a setup has detached it.
    std::shared_ptr<HeadersFile> headers;
    std::vector<FilterShape> shapes = filter_shapes(s);
    shapes.push_back({"everything", filter_from_json("{}")});
    Filter never = filter_from_json(R"({"kinds":[1]})");
    // Set on the parsed filter directly, so the rest of it would still match notes and only the
    // flag makes the answer empty.
    never.never = true;
    shapes.push_back({"never", never});
    // Kept because a setup below puts an empty matcher in its place and the next one needs the
    // queued deletions back.
    const auto seeded_matcher = store.deletions().matcher();

    struct Setup {
      const char* name;
      // headers attaches the file, filed says that it covers every record, and deletions keeps the
      // store's queued deletions in force.
      bool headers, filed, deletions;
    };
    for (Setup setup : {Setup{"no headers file", false, true, true}, Setup{"headers cover all", true, true, true},
                        Setup{"headers cover all, no deletion queued", true, true, false},
                        Setup{"headers not covering", true, false, true}}) {
      SCOPED_TRACE(setup.name);
      if (setup.headers && !headers) {
        give_headers_file(store, dir.path());
        ASSERT_TRUE(store.side_files().headers_filed());
        headers = store.side_files().headers();
      }
      StoreTestAccess::set_headers(store, setup.headers ? headers : nullptr);
      // The last setup uses the same file and only withdraws the claim that it is complete; the
      // items must come out the same.
      store.side_files().set_headers_filed(setup.filed);
      store.deletions().set_matcher(setup.deletions ? seeded_matcher : PendingMatcher::empty());
      // Counted afresh for each setup, to prove that the agreement below is not one of empty sets.
      size_t nonempty = 0;
      for (const FilterShape& shape : shapes) {
        // Each shape by the limited and the exhaustive route (and the ids route when it names ids).
        std::vector<std::pair<std::string, Filter>> variants = {{"as given", shape.filter}};
        Filter unlimited = shape.filter;
        unlimited.limit.reset();
        variants.push_back({"no limit", unlimited});
        Filter five = shape.filter;
        five.limit = 5;
        variants.push_back({"limit 5", five});
        Filter above = shape.filter;
        // One above the maximum of 100000, so the filter has a limit but still goes by the
        // exhaustive route.
        above.limit = 100001;
        variants.push_back({"limit above the maximum", above});
        for (const auto& [vname, f] : variants) {
          SCOPED_TRACE(shape.name + ", " + vname);
          const uint64_t maximum = 100000;
          const uint32_t now = unix_now();
          Items got = sorted(must(collect(store, f, maximum)));
          Txn txn = must(store.begin_read());
          EXPECT_EQ(got, expected_items(store, txn, f, maximum, now));
          if (!got.empty()) ++nonempty;
        }
      }
      EXPECT_GT(nonempty, 60u);
    }
  }
}

// ---- small stores ----

class SyncItems : public ::testing::Test {
 protected:
  ScratchDir dir;
  std::shared_ptr<Store> store = open_test_store(dir.path());
  // 64 hex digits each, the length of a 32-byte key. They only name an author.
  const std::string alice = std::string(63, 'a') + "1", bob = std::string(63, 'b') + "2";

  std::vector<uint64_t> put(const std::vector<Bytes>& records) { return store_records(*store, records, unix_now()); }
  static std::string id_hex(const Bytes& r) { return to_hex(view_of(r).id(), 32); }
  static NegentropyItem item(const Bytes& r) { return item_of_record(view_of(r)); }
  // For queries that must succeed; a test that expects a refusal calls collect and looks at the
  // error.
  Items items(const std::string& json, uint64_t maximum = 1000000) {
    return sorted(must(collect(*store, filter_from_json(json), maximum)));
  }
  // One second apart and oldest first, so the index of a note is also its place in the sorted
  // items.
  std::vector<Bytes> notes(const std::string& author, int n, uint16_t kind = 1, uint32_t from = 1700000000) {
    std::vector<Bytes> out;
    for (int i = 0; i < n; ++i) out.push_back(quick_record(author, kind, from + i));
    return out;
  }
};

TEST_F(SyncItems, IdsSkipADeletedEventAndOneOfAnotherKind) {
  Bytes a = quick_record(alice, 1, 1700000000), b = quick_record(alice, 7, 1700000001),
        c = quick_record(alice, 1, 1700000002);
  auto seqs = put({a, b, c});
  // The removal has to be committed before the query opens its read transaction, or the event
  // would still be live there. Of the three ids, b then fails on its kind and c is gone, which
  // leaves a.
  WriteTxn w = must(store->begin_write());
  EXPECT_TRUE(must(store->remove_event(w, seqs[2], false)));
  must(w.commit());
  EXPECT_EQ(items(fmt::format(R"({{"ids":["{}","{}","{}"],"kinds":[1]}})", id_hex(a), id_hex(b), id_hex(c))),
            Items{item(a)});
}

TEST_F(SyncItems, AProtectedEventOfAnotherAuthorNamedByIdsFailsTheWholeRun) {
  Bytes mine = quick_record(alice, 4, 1700000000), theirs = quick_record(bob, 4, 1700000001);
  put({mine, theirs});
  // Kind 4 is protected and only alice is authenticated. The same visibility serves both queries,
  // so bob's event alone makes the second one fail.
  Visibility vis{std::make_shared<const std::vector<uint16_t>>(std::vector<uint16_t>{4}), {}};
  vis.authenticated.emplace_back();
  std::memcpy(vis.authenticated[0].data(), view_of(mine).pubkey(), 32);
  const Filter only_mine = filter_from_json(fmt::format(R"({{"ids":["{}"]}})", id_hex(mine)));
  EXPECT_EQ(sorted(must(collect(*store, only_mine, 1000000, vis))), Items{item(mine)});
  const Filter both = filter_from_json(fmt::format(R"({{"ids":["{}","{}"]}})", id_hex(mine), id_hex(theirs)));
  auto r = collect(*store, both, 1000000, vis);
  // Refused as a whole: alice's event, which she may read, is not returned as a partial answer.
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Restricted::is(r.error()));
}

TEST_F(SyncItems, TheMaximumBoundsTheExhaustiveWalkAndALimitTakesTheLimitedRoute) {
  auto ten = notes(alice, 10);
  put(ten);
  const std::string json = fmt::format(R"({{"authors":["{}"]}})", alice);
  EXPECT_EQ(items(json, 10).size(), 10u);
  // Ten events fit a maximum of 10 exactly; the eleventh turns the same query into a refusal.
  put({quick_record(alice, 1, 1700000100)});
  auto over = collect(*store, filter_from_json(json), 10);
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(TooExpensive::is(over.error()));
  // With limit 5 the limited route: the five newest, no refusal.
  Items newest = items(fmt::format(R"({{"authors":["{}"],"limit":5}})", alice), 10);
  ASSERT_EQ(newest.size(), 5u);
  EXPECT_EQ(newest.back().created_at, 1700000100u);
  // The five newest are the one at 1700000100 and the last four of the ten, 1700000009 down to
  // 1700000006.
  EXPECT_EQ(newest.front().created_at, 1700000006u);
}

TEST_F(SyncItems, IdsWithALimitKeepTheOldest) {
  auto three = notes(alice, 3);
  put(three);
  // The ids are given out of order, and the limit keeps the oldest of them, where the limited
  // route would keep the newest.
  EXPECT_EQ(items(fmt::format(R"({{"ids":["{}","{}","{}"],"limit":1}})", id_hex(three[2]), id_hex(three[0]),
                              id_hex(three[1]))),
            Items{item(three[0])});
}

TEST_F(SyncItems, EntriesOfOtherKindsOnTheAuthorScanCountTowardTheMaximumButGiveNoItems) {
  auto ones = notes(alice, 5, 1), sevens = notes(alice, 6, 7, 1700001000);
  put(ones);
  put(sevens);
  // Bob's notes make the kinds scan dearer than alice's author scan.
  put(notes(bob, 60, 1, 1700002000));
  // Over 4096 author and kind pairs the plan is the authors scan with a kinds list.
  std::string authors = "\"" + alice + "\"", kinds;
  // Alice and 69 made-up keys are 70 authors; the kinds from 0 to 60 without 7 are 60. That makes
  // 4200 pairs, over the 4096.
  for (int i = 1; i < 70; ++i) authors += fmt::format(",\"{:064x}\"", i);
  for (int k = 0; k <= 60; ++k)
    if (k != 7) kinds += (kinds.empty() ? "" : ",") + std::to_string(k);
  const std::string json = fmt::format(R"({{"authors":[{}],"kinds":[{}]}})", authors, kinds);
  {
    Txn txn = must(store->begin_read());
    QueryPlan plan = must(run_filter_plan(*store, txn, filter_from_json(json)));
    // Confirms the plan first, since under another one the entries of kind 7 might not be read and
    // the counts below would prove nothing.
    ASSERT_EQ(plan.table, store->tables.authors);
    ASSERT_TRUE(plan.kinds);
  }
  // The scan meets 5 notes and 6 entries of kind 7, 11 in all. A maximum of 11 lets it through
  // with five items, and 10 refuses it although the items alone would fit.
  Items got = items(json, 11);
  Items want;
  for (const Bytes& r : ones) want.push_back(item(r));
  EXPECT_EQ(got, want);
  auto over = collect(*store, filter_from_json(json), 10);
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(TooExpensive::is(over.error()));
}

TEST_F(SyncItems, AnEventUnderTwoTagValuesIsOneItemAndSinceAboveUntilGivesNone) {
  Bytes both = quick_record(alice, 1, 1700000000, {{"t", "a"}, {"t", "b"}});
  Bytes one = quick_record(alice, 1, 1700000001, {{"t", "b"}});
  put({both, one});
  // The first event is listed under both a and b, and must not become two items with the same id.
  EXPECT_EQ(items(R"({"#t":["a","b"]})"), (Items{item(both), item(one)}));
  EXPECT_EQ(items(R"({"#t":["a","b"],"since":1700000001,"until":1700000000})"), Items{});
  EXPECT_EQ(items(R"({"since":1700000001,"until":1700000000})"), Items{});
}

TEST_F(SyncItems, AFiredTokenCancelsTheWalk) {
  put(notes(alice, 300));
  CancelToken token;
  // Fired before the query starts, so the walk has to notice it by itself. The two filters take
  // the exhaustive and the limited route.
  token.cancel();
  for (const char* json : {R"({"kinds":[1]})", R"({"kinds":[1],"limit":5})"}) {
    SCOPED_TRACE(json);
    auto r = collect(*store, filter_from_json(json), 1000000, std::nullopt, token);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(Cancelled::is(r.error()));
  }
}

TEST(SortSyncItems, OrdersByCreatedAtThenIdBytewiseShortAndLong) {
  for (size_t n : {0u, 1u, 7u, 20u, 21u, 500u}) {
    SCOPED_TRACE(n);
    Items items;
    for (size_t i = 0; i < n; ++i) {
      NegentropyItem it;
      // Only 13 different times, so longer lists hold ties that the id must settle. Items 0 and 13
      // both get time 0, and their first id bytes, 0 and 53, put item 0 first.
      it.created_at = static_cast<uint32_t>((i * 7919) % 13);
      it.id[0] = static_cast<uint8_t>((i * 104729) % 251);
      it.id[31] = static_cast<uint8_t>(i);
      items.push_back(it);
    }
    Items want = items;
    // Tuples compare the time first and then the id array byte by byte as unsigned values, which
    // spells out the order independently of sort_sync_items.
    std::sort(want.begin(), want.end(), [](const NegentropyItem& a, const NegentropyItem& b) {
      return std::tie(a.created_at, a.id) < std::tie(b.created_at, b.id);
    });
    sort_sync_items(items);
    EXPECT_EQ(items, want);
  }
}

}  // namespace
}  // namespace kavro
