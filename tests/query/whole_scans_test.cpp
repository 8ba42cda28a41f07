// Whole-match scans: scan_filter_all against a brute-force oracle that looks
// at no liveness but being linked, on seeded stores in every memtable state;
// then on small stores of their own: what liveness leaves in, a limit, the
// reads an exact plan and a `never` filter don't make, the versions of a
// replaceable address, one key's seqs up to a second, the matcher's specs and
// a record's kind as text.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/text.h"
#include "query/plan.h"
#include "query/whole_scans.h"
#include "record/tag_value.h"
#include "store/store.h"
#include "support/events.h"
#include "support/query_oracle.h"
#include "support/scratch_dir.h"
#include "support/seed.h"
#include "support/store_fixture.h"
#include "support/test_store.h"

namespace kavro {
namespace {

// Drops the kinds and keeps the order of the hits, so comparing the result with a plain list of
// seqs checks the order as well.
std::vector<uint64_t> seqs_of(const std::vector<FilterHit>& hits) {
  std::vector<uint64_t> out;
  for (const auto& h : hits) out.push_back(h.seq);
  return out;
}

// The index and address keys below are built from the 32 raw bytes of a pubkey, while the JSON
// filters and the test authors spell it as 64 hex digits.
std::string pubkey_bytes(const std::string& hex) {
  std::string out;
  hex_decode_into(out, hex);
  return out;
}

// ---- against the oracle ----

TEST(WholeScanOracle, EveryShapeFindsEveryLinkedMatchInEveryStoreState) {
  const uint64_t seed = test::test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (rerun with KAVRO_SEED)");
  for (StoreState state : {StoreState::merged, StoreState::layered, StoreState::mid_merge}) {
    SCOPED_TRACE(state_name(state));
    // A new directory for each round, so that no state is built over the files of the one before.
    ScratchDir dir;
    SeededStore s = build_seeded_store(dir.path(), seed, state);
    // Two empty lists agree as well, so the shapes that found something are counted and held to a
    // minimum at the end.
    size_t nonempty = 0;
    std::vector<FilterShape> shapes = filter_shapes(s);
    // Everything: the created scan, where the expired and hidden events lie too.
    shapes.push_back({"everything", filter_from_json("{}")});
    for (const FilterShape& shape : shapes) {
      SCOPED_TRACE(shape.name);
      // The scan, the oracle, the plan and the record lookups share this transaction, so they are
      // compared on the same view of the store.
      Txn txn = must(s.store->begin_read());
      std::vector<FilterHit> hits = must(scan_filter_all(*s.store, txn, shape.filter));
      EXPECT_EQ(seqs_of(hits), oracle_all_seqs(*s.store, txn, shape.filter));
      if (!hits.empty()) ++nonempty;

      // A kind given is the record's; only an exact created or history scan gives none.
      bool kinds_always = true;
      // A filter by ids is not planned here: kinds_always stays true, and each of its hits must
      // carry a kind.
      if (!shape.filter.ids) {
        QueryPlan plan = must(run_filter_plan(*s.store, txn, shape.filter));
        // Both halves matter. An inexact plan on created or history still has its matches tested
        // on the records, and a record that was read can give its kind.
        kinds_always = !(plan.exact && (plan.table == s.store->tables.created || plan.table == s.store->tables.history));
      }
      for (const FilterHit& h : hits) {
        auto record = must(linked_record(s.store->tables, txn, h.seq));
        // ASSERT instead of EXPECT, since the next lines dereference the record: a hit without a
        // linked one ends the test.
        ASSERT_TRUE(record) << h.seq;
        std::optional<RecordView> v = Record::decode_header(*record);
        ASSERT_TRUE(v) << h.seq;
        if (h.kind) EXPECT_EQ(*h.kind, v->kind()) << h.seq;
        else EXPECT_FALSE(kinds_always) << h.seq << " has no kind";
      }
    }
    EXPECT_GT(nonempty, 30u);

    // What queries leave out for liveness is in: expired events and those a queued deletion hides.
    Txn txn = must(s.store->begin_read());
    std::vector<uint64_t> all = seqs_of(must(scan_filter_all(*s.store, txn, filter_from_json("{}"))));
    size_t expired = 0, hidden = 0;
    const uint32_t now = unix_now();
    for (uint64_t seq : all) {
      std::optional<RecordView> v = Record::decode_header(*must(linked_record(s.store->tables, txn, seq)));
      ASSERT_TRUE(v) << seq;
      // An expiration equal to now already counts as expired.
      if (v->has_expiration && v->expiration <= now) ++expired;
      if (s.store->deletions().matcher()->hides(seq, *v)) ++hidden;
    }
    // Without at least one event of each sort in the seeded store, a scan that wrongly dropped
    // them would still agree with the oracle.
    EXPECT_GT(expired, 0u);
    EXPECT_GT(hidden, 0u);
  }
}

// ---- small stores ----

class WholeScans : public StoreTest {
 protected:
  uint64_t put_one(const Bytes& record, uint32_t at = unix_now()) { return put({record}, at)[0]; }
  // Lets a test run the same cases before and after a merge, and comes before the reads made
  // through a transaction of a single environment.
  void merge() { must(store->memtable().merge_all(*store->envs, store->tables)); }
  std::vector<uint64_t> scan(const Filter& f) {
    // A new transaction for each call, so the scan sees what the test has put, hidden or unlinked
    // just before.
    Txn txn = must(store->begin_read());
    return seqs_of(must(scan_filter_all(*store, txn, f)));
  }
};

std::string id_hex(const Bytes& record) { return to_hex(view_of(record).id(), 32); }

TEST_F(WholeScans, ExpiredAndHiddenEventsAreHitsUnlinkedOnesAreNot) {
  const uint32_t now = unix_now();
  const Bytes plain = quick_record(alice, 1, 1000, {}, "hello plain");
  const Bytes expired = quick_record(alice, 1, 1001, {{"expiration", std::to_string(now - 3600)}}, "hello expired");
  const Bytes hidden = quick_record(alice, 1, 1002, {}, "hello hidden");
  const Bytes unlinked = quick_record(alice, 1, 1003, {}, "hello unlinked");
  // Stored as of two hours ago, when the expiration of one hour ago still lay ahead; by the time
  // of the scan it has passed.
  std::vector<uint64_t> seqs = put({plain, expired, hidden, unlinked}, now - 7200);
  unlink(seqs[3]);
  hide(seqs[2]);
  // The unlinked event's id is asked for by name like the others, so its absence from the hits
  // comes from the unlinking and not from the filter.
  const std::string ids = fmt::format(R"(["{}","{}","{}","{}"])", id_hex(plain), id_hex(expired), id_hex(hidden),
                                      id_hex(unlinked));
  struct Case {
    const char* route;
    std::string json;
  };
  // All four contents hold the word hello and all four kinds are 1, so the filters themselves
  // exclude nothing and the three routes must give the same answer.
  const Case cases[] = {
      {"ids", fmt::format(R"({{"ids":{}}})", ids)},
      {"exact plan", R"({"kinds":[1]})"},
      {"plan tested on the records", R"({"kinds":[1],"search":"hello"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    EXPECT_EQ(scan(filter_from_json(c.json)), (std::vector<uint64_t>{seqs[0], seqs[1], seqs[2]}));
  }
}

TEST_F(WholeScans, ALimitKeepsTheNewestByCreatedAtThenSeqGivenInSeqOrder) {
  std::vector<Bytes> records;
  // The running number makes the contents differ, and with them the ids of the three records that
  // share a second. s[0], s[2] and s[4] are at 300, s[3] at 200 and s[1] at 100.
  for (uint32_t at : {300, 100, 300, 200, 300}) records.push_back(quick_record(alice, 1, at, {}, fmt::format("hello {}", records.size())));
  std::vector<uint64_t> s = put(records);
  std::string ids;
  // Joins the ids as quoted JSON strings, with a comma before each one but the first.
  for (const Bytes& r : records) ids += (ids.empty() ? "\"" : ",\"") + id_hex(r) + "\"";
  struct Case {
    uint64_t limit;
    std::vector<uint64_t> want;
  };
  // Ranked newest first, and the later seq first within a second, the records are s[4], s[2],
  // s[0], s[3], s[1]. A limit of 2 keeps s[4] and s[2] and gives them back as s[2], s[4]; a limit
  // of 4 drops just s[1]; 9 is more than there are.
  const Case cases[] = {
      {2, {s[2], s[4]}},  // two of the three at 300: the later stored
      {4, {s[0], s[2], s[3], s[4]}},
      {0, {}},
      {9, s},
  };
  for (const char* shape : {R"("authors":["{}"],"kinds":[1])", R"("authors":["{}"],"search":"hello")", R"("ids":[{}])"}) {
    const bool by_ids = std::string_view(shape).starts_with("\"ids");
    for (const Case& c : cases) {
      // fmt::runtime is needed because the shape is chosen in a loop and can't be checked at
      // compile time. The doubled braces become single ones, so the result ends in "limit":2} for
      // the first case.
      const std::string json =
          fmt::format("{{{},\"limit\":{}}}", fmt::format(fmt::runtime(shape), by_ids ? ids : alice), c.limit);
      SCOPED_TRACE(json);
      EXPECT_EQ(scan(filter_from_json(json)), c.want);
    }
  }
}

// A transaction of one environment stops the program when it reads a table of
// the other: "main" alone can't read a record, "bodies" alone no index.
TEST_F(WholeScans, AFilterMarkedNeverReadsNothing) {
  // The environment numbers in the loop below rest on this: with records and indexes in one
  // environment, neither transaction would catch a read.
  ASSERT_EQ(store->events_env, 1u);
  const Bytes note = quick_record(alice, 1, 1000, {}, "x");
  put({note});
  merge();
  for (std::string json : {std::string(R"({"kinds":[1]})"), fmt::format(R"({{"ids":["{}"]}})", id_hex(note))}) {
    SCOPED_TRACE(json);
    Filter f = filter_from_json(json);
    // Shows first that the filter finds the note, so that the empty answers below can come from
    // the flag alone.
    EXPECT_EQ(scan(f).size(), 1u);
    f.never = true;
    for (uint64_t env : {0, 1}) {
      Txn one = must(store->envs->begin(MDB_RDONLY, env));
      EXPECT_TRUE(must(scan_filter_all(*store, one, f)).empty());
    }
  }
}

// Run in "main" alone, which holds no record: reading one would stop the program.
TEST_F(WholeScans, AnExactPlanTakesItsHitsAndKindsFromTheIndexAlone) {
  ASSERT_EQ(store->events_env, 1u);
  // Notes lie on both bounds and one second outside each, so the cases show that since and until
  // are both inclusive: 5000 and 6000 are in, 4999 and 6001 are out.
  const uint32_t since = 5000, until = 6000;
  const std::vector<uint64_t> notes = put({quick_record(alice, 1, since - 1, {}, "before"),
                                           quick_record(alice, 1, since, {}, "first second"),
                                           quick_record(bob, 1, since + 5, {}, "inside"),
                                           quick_record(alice, 1, until, {}, "last second"),
                                           quick_record(bob, 1, until + 1, {}, "after")});
  const uint64_t reaction = put_one(quick_record(alice, 7, since + 5, {}, "+"));
  // Two profiles of one author share an address, so p2 replaces p1: created and authors then list
  // p2 alone, while history has both.
  const uint64_t p1 = put_one(quick_record(alice, 0, since + 1, {}, "{}"));
  const uint64_t p2 = put_one(quick_record(alice, 0, since + 2, {}, "{}"));
  merge();

  struct Case {
    std::string json;
    std::vector<FilterHit> want;
  };
  // The wanted hits stand in the order of their seqs and not of time: the reaction at 5005 comes
  // after notes[3] at 6000, because it was stored later.
  const Case cases[] = {
      {fmt::format(R"({{"kinds":[1],"since":{},"until":{}}})", since, until),
       {{notes[1], 1}, {notes[2], 1}, {notes[3], 1}}},
      // created (current versions only): no kind to give.
      {fmt::format(R"({{"since":{},"until":{}}})", since, until),
       {{notes[1], {}}, {notes[2], {}}, {notes[3], {}}, {reaction, {}}, {p2, {}}}},
      // authors: the kind suffix of each value.
      {fmt::format(R"({{"authors":["{}"],"since":{}}})", alice, since),
       {{notes[1], 1}, {notes[3], 1}, {reaction, 7}, {p2, 0}}},
      // history: every version of the address, no kind.
      {fmt::format(R"({{"authors":["{}"],"kinds":[0]}})", alice), {{p1, {}}, {p2, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Filter f = filter_from_json(c.json);
    Txn main_only = must(store->envs->begin(MDB_RDONLY, 0));
    // Checked before the scan, since an inexact plan would go on to read records, which this
    // transaction can't do.
    ASSERT_TRUE(must(run_filter_plan(*store, main_only, f)).exact);
    EXPECT_EQ(must(scan_filter_all(*store, main_only, f)), c.want);
  }
}

TEST_F(WholeScans, ReplaceableVersionsOfAMatchedEvent) {
  const std::string slug = "x";
  // The three versions share pubkey, kind and "d" value, hence one address. v2 lacks the "t" tag,
  // so the filter on it matches v1 and v3 but not the version between them.
  const uint64_t v1 = put_one(quick_record(alice, 30023, 100, {{"d", slug}, {"t", "keep"}}, "v1"));
  const uint64_t v2 = put_one(quick_record(alice, 30023, 200, {{"d", slug}}, "v2"));
  const uint64_t v3 = put_one(quick_record(alice, 30023, 300, {{"d", slug}, {"t", "keep"}}, "v3"));
  const uint64_t note = put_one(quick_record(alice, 1, 150, {{"t", "keep"}}, "a note"));
  // Would match the "t" filter if it were still linked, so the empty answer for it below is due to
  // the unlinking.
  const uint64_t gone = put_one(quick_record(alice, 1, 160, {{"t", "keep"}}, "unlinked"));
  unlink(gone);
  const std::string pk = pubkey_bytes(alice);
  const std::string address =
      address_key(reinterpret_cast<const uint8_t*>(pk.data()), 30023, TagValue::key_from_text(slug));

  const std::string keep = R"({"#t":["keep"]})", anything = fmt::format(R"({{"authors":["{}"]}})", alice);
  struct Case {
    const char* name;
    uint64_t seq;
    const std::string& json;
    ReplaceableVersions want;
  };
  // Only the current version brings its older ones and the address along: it stands first, then
  // the older versions that match, oldest first, as in v3, v1, v2. An older version answers with
  // itself alone, and an event that doesn't match or isn't linked gives no seqs and no address.
  const Case cases[] = {
      {"current, one older version no longer matching", v3, keep, {{v3, v1}, address}},
      {"current, every version matching, in history's order", v3, anything, {{v3, v1, v2}, address}},
      {"an older version that matches", v1, keep, {{v1}, {}}},
      {"a kind without address", note, keep, {{note}, {}}},
      {"a version that doesn't match", v2, keep, {}},
      {"unlinked", gone, keep, {}},
      {"never stored", 999999, anything, {}},
  };
  // The unmerged round has to come first, as the merge is not undone.
  for (bool merged : {false, true}) {
    if (merged) merge();
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (merged ? ", merged" : ", in the memtable"));
      Txn txn = must(store->begin_read());
      EXPECT_EQ(must(collect_replaceable_versions(*store, txn, c.seq, filter_from_json(c.json))), c.want);
    }
  }
}

TEST_F(WholeScans, AnIndexPrefixScanEndsWithUntilsSecond) {
  const uint32_t t = 7000;
  const std::vector<uint64_t> s = put({quick_record(bob, 1, t + 1, {}, "after"), quick_record(bob, 1, t, {}, "at"),
                                       quick_record(bob, 1, t - 1, {}, "before"), quick_record(bob, 7, t, {}, "+")});
  // Gift wraps for carol, signed by others.
  const uint64_t wrap = put_one(quick_record(alice, 1059, t, {{"p", carol}}, "wrap"));
  put_one(quick_record(alice, 1059, t + 1, {{"p", carol}}, "later wrap"));
  // The pubkey alone is the prefix here, with no kind in it, so bob's reaction is found along with
  // his notes.
  const std::string bob_key = pubkey_bytes(bob);
  const std::string wraps_key = tags_key("p", TagValue::key_from_text(carol), 1059);
  for (bool merged : {false, true}) {
    SCOPED_TRACE(merged ? "merged" : "in the memtable");
    if (merged) merge();
    Txn txn = must(store->begin_read());
    std::vector<uint64_t> seqs = {42};  // appended to, never cleared
    must(scan_index_prefix(txn, store->tables.authors, bob_key, t, seqs));
    // The order is by second first: s[2] at 6999, then s[1] and s[3], both at 7000, by seq. s[0]
    // at 7001 was stored first but lies past until.
    EXPECT_EQ(seqs, (std::vector<uint64_t>{42, s[2], s[1], s[3]}));
    seqs.clear();
    must(scan_index_prefix(txn, store->tables.tags, wraps_key, t, seqs));
    EXPECT_EQ(seqs, std::vector<uint64_t>{wrap});
    seqs.clear();
    // 6998 is a second before bob's oldest event, so the key has entries and still nothing is
    // appended.
    must(scan_index_prefix(txn, store->tables.authors, bob_key, t - 2, seqs));
    EXPECT_TRUE(seqs.empty());
  }
}

TEST_F(WholeScans, SnapshotSpecsKeepsTheMatchersSpecsInOrder) {
  EXPECT_TRUE(snapshot_specs(*store).empty());
  auto a = std::make_shared<const Spec>(Spec{1, 10, SeqsTarget{{3}}});
  auto b = std::make_shared<const Spec>(Spec{2, 20, VanishTarget{}});
  store->deletions().set_matcher(PendingMatcher::build({a, b}));
  std::vector<std::shared_ptr<const Spec>> snapshot = snapshot_specs(*store);
  store->deletions().set_matcher(PendingMatcher::empty());
  // The very specs, still held after the matcher was swapped out.
  EXPECT_EQ(snapshot, (std::vector<std::shared_ptr<const Spec>>{a, b}));
  // One count is a itself and the other the snapshot's. A matcher still holding the spec after the
  // swap would make it three.
  EXPECT_EQ(a.use_count(), 2);
  EXPECT_TRUE(snapshot_specs(*store).empty());
}

TEST(KindText, IsTheRecordsKindInDecimalOrAQuestionMark) {
  const std::string pk(64, 'd');
  const Bytes profile = quick_record(pk, 0, 1, {}, "");
  // 0 and 65535 are the two ends of a 16-bit kind.
  const struct {
    std::string record;
    const char* want;
  } cases[] = {
      {profile, "0"},
      {quick_record(pk, 65535, 1, {}, "x"), "65535"},
      {quick_record(pk, 1, 1, {}, "x"), "1"},
      {profile.substr(0, kRecordFixedSize - 1), "?"},  // shorter than a header
      {"", "?"},
  };
  for (const auto& c : cases) EXPECT_EQ(kind_text_of_record(c.record), c.want) << c.record.size() << " bytes";
}

}  // namespace
}  // namespace kavro
