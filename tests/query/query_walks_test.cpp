// Index key listing and value walks as one transaction sees them: LMDB
// merged with the memtable layers it pinned, each key and value once, within
// bounds, across LMDB pages and memtable batches; and the newest-first cursor
// of filter walks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "base/endian.h"
#include "memtable/layer.h"
#include "memtable/walks.h"
#include "query/plan.h"
#include "record/tag_value.h"
#include "store/store.h"
#include "support/events.h"
#include "support/scratch_dir.h"
#include "support/seed.h"
#include "support/test_store.h"

namespace kavro {
namespace {

using Values = std::vector<std::string>;

std::string v10(uint32_t created_at, uint64_t seq) { return IndexValue{created_at, seq}.encode(); }
std::string v12(uint32_t created_at, uint64_t seq, uint16_t kind) {
  return AuthorValue{IndexValue{created_at, seq}, kind}.encode();
}
std::string with_kind(std::string key, uint16_t kind) {
  append_u16be(key, kind);
  return key;
}

// A store whose LMDB tables and memtable layers a test writes directly, and
// reads at any commit number.
struct WalkStore {
  ScratchDir dir;
  std::shared_ptr<Store> store = open_test_store(dir.path());
  Memtable& mt = store->memtable();
  const Tables& t = store->tables;

  void lmdb(Table table, std::string_view key, const Values& values) {
    Txn w = must(store->envs->begin_write());
    for (const auto& v : values) must(w.put(table, key, v, MDB_NODUPDATA));
    must(Txn::commit(std::move(w)));
  }
  void put(uint8_t col, std::string_view key, std::string_view v, uint64_t c) {
    mt.put(col, key, v, c);
    settle();
  }
  void del(uint8_t col, std::string_view key, std::string_view v, uint64_t c) {
    mt.del(col, key, v, c);
    settle();
  }
  // `ops` random writes under `key` at commit c, as a writer makes them:
  // deletions of values `now` holds, puts of fresh ones; `now` follows them.
  template <typename Fresh>
  void random_writes(std::mt19937_64& rng, std::string_view key, uint64_t c, size_t ops, std::set<std::string>& now,
                     Fresh fresh) {
    for (size_t o = 0; o < ops; ++o) {
      if (!now.empty() && rng() % 3 == 0) {
        auto it = now.begin();
        std::advance(it, static_cast<long>(rng() % now.size()));
        mt.del(kColumnTags, key, *it, c);
        now.erase(it);
      } else {
        const std::string v = fresh();
        mt.put(kColumnTags, key, v, c);
        now.insert(v);
      }
    }
    settle();
  }
  void settle() {
    mt.clear_pending_commit();
    (void)mt.take_change_set();
  }
  // A new, empty newest layer, as a freeze makes one.
  void new_layer() {
    auto list = std::make_shared<LayerList>(*mt.load_layers());
    list->insert(list->begin(), std::make_shared<Layer>());
    mt.publish_layers(std::move(list));
  }
  // Layer i has merged every key of `col` up to and including `key` into
  // LMDB as of commit c.
  void merged_up_to(size_t layer, uint8_t col, std::string key, uint64_t c) {
    Layer& l = *(*mt.load_layers())[layer];
    std::unique_lock g(l.marks_mu);
    l.marks.push_back(MergeMark{c, col, std::make_shared<const std::string>(std::move(key))});
  }
  Txn at(uint64_t c) {
    Txn txn = must(store->envs->begin(MDB_RDONLY));
    txn.set_memtable_view(std::make_shared<const MemtableView>(mt.pin(c)));
    return txn;
  }
};

Values walk(Txn& txn, Table table, std::string_view key, std::string_view start, std::string_view end) {
  Values out;
  must(walk_key_values(txn, table, key, start, end, [&](std::string_view v) { out.emplace_back(v); }));
  return out;
}

Values scan(Txn& txn, Table table, std::string_view key, bool descending) {
  Values out;
  must(scan_values(txn, txn.memtable_view(), table, key, descending, [&](std::string_view v) {
    out.emplace_back(v);
    return true;
  }));
  return out;
}

Values desc_from(Txn& txn, Table table, std::string_view key, std::string_view start) {
  Values out;
  ValueCursor c = must(seek_values_desc(txn, table, key, start));
  for (;;) {
    auto v = must(next_value_desc(c));
    if (!v) return out;
    out.emplace_back(*v);
  }
}

const std::string kLow(10, '\0'), kHigh(10, '\xff');
const std::string kTop(15, '\xff');

// ---- a value a layer decides is not walked twice ----

// A value in LMDB that a layer deletes and a later commit puts again, in the
// same layer or a newer one: every walk gives it once from then on.
TEST(IndexWalks, AValueDeletedAndPutAgainIsWalkedOnce) {
  for (bool same_layer : {true, false}) {
    SCOPED_TRACE(same_layer ? "same layer" : "put again in a newer layer");
    WalkStore db;
    const std::string key = "t-key", a = v10(10, 1), b = v10(20, 2), c = v10(30, 3);
    db.lmdb(db.t.tags, key, {a, b, c});
    db.del(kColumnTags, key, b, 2);
    if (!same_layer) db.new_layer();
    db.put(kColumnTags, key, b, 3);

    Txn now = db.at(3);
    EXPECT_EQ(scan(now, db.t.tags, key, false), (Values{a, b, c}));
    EXPECT_EQ(scan(now, db.t.tags, key, true), (Values{c, b, a}));
    EXPECT_EQ(walk(now, db.t.tags, key, kLow, kHigh), (Values{a, b, c}));
    EXPECT_EQ(desc_from(now, db.t.tags, key, kTop), (Values{c, b, a}));
    if (!same_layer) {
      EXPECT_EQ(must(count_values(now, now.memtable_view(), db.t.tags, key)), 3u);
      // In between, the deletion holds.
      Txn between = db.at(2);
      EXPECT_EQ(walk(between, db.t.tags, key, kLow, kHigh), (Values{a, c}));
      EXPECT_EQ(desc_from(between, db.t.tags, key, kTop), (Values{c, a}));
      EXPECT_EQ(must(count_values(between, between.memtable_view(), db.t.tags, key)), 2u);
    }
  }
}

// ---- walk_key_values ----

// One table of bounds, walked over LMDB alone (pages of values) and over
// LMDB merged with a layer that adds some values and deletes others.
TEST(IndexWalks, WalksVisitExactlyTheValuesWithinTheBounds) {
  WalkStore db;
  const std::string key = "many";
  // 1500 values: several LMDB pages of 10-byte values.
  Values stored;
  for (uint64_t i = 0; i < 1500; ++i) stored.push_back(v10(1000 + static_cast<uint32_t>(i / 3), i + 1));
  db.lmdb(db.t.tags, key, stored);
  db.lmdb(db.t.tags, "single", {v10(500, 7)});

  std::set<std::string> merged(stored.begin(), stored.end());
  const std::string held_key = "many-held";
  db.lmdb(db.t.tags, held_key, stored);
  for (uint64_t i = 0; i < 1500; i += 7) {
    db.del(kColumnTags, held_key, stored[i], 2);
    merged.erase(stored[i]);
  }
  for (uint64_t i = 0; i < 300; ++i) {
    const std::string v = v10(1000 + static_cast<uint32_t>(i * 2), 5000 + i);
    db.put(kColumnTags, held_key, v, 2);
    merged.insert(v);
  }
  Txn txn = db.at(2);

  struct Case {
    const char* name;
    std::string start, end;
  } cases[] = {
      {"everything", kLow, kHigh},
      {"from the middle of a page", stored[700], stored[1200]},
      {"start = end = one value", stored[333], stored[333]},
      {"between two values", v10(1100, 0), v10(1200, 0)},
      {"one second", v10(1250, 0), v10(1250, kSeqLimit - 1)},
      {"above everything", v10(5000, 0), kHigh},
      {"below everything", kLow, v10(999, kSeqLimit - 1)},
      {"end below start", stored[900], stored[800]},
  };
  auto expect = [](const std::set<std::string>& all, const std::string& start, const std::string& end) {
    Values out;
    for (const auto& v : all)
      if (v >= start && v <= end) out.push_back(v);
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(walk(txn, db.t.tags, key, c.start, c.end),
              expect(std::set<std::string>(stored.begin(), stored.end()), c.start, c.end));
    EXPECT_EQ(walk(txn, db.t.tags, held_key, c.start, c.end), expect(merged, c.start, c.end));
  }
  // A key with one value keeps no page of duplicates.
  EXPECT_EQ(walk(txn, db.t.tags, "single", kLow, kHigh), (Values{v10(500, 7)}));
  EXPECT_EQ(walk(txn, db.t.tags, "single", v10(501, 0), kHigh), Values{});
  EXPECT_EQ(walk(txn, db.t.tags, "single", kLow, v10(499, 0)), Values{});
  EXPECT_EQ(walk(txn, db.t.tags, "absent", kLow, kHigh), Values{});
}

// 12-byte authors values are bounded on their first 10 bytes, in LMDB and in
// the layers.
TEST(IndexWalks, BoundsCompareTheFirstTenBytesOfLongerValues) {
  WalkStore db;
  const std::string a = v12(100, 1, 7), b = v12(100, 2, 1), c = v12(200, 3, 65535);
  db.lmdb(db.t.authors, "lmdb-only", {a, b, c});
  db.lmdb(db.t.authors, "held", {a, c});
  db.put(3, "held", b, 1);
  Txn txn = db.at(1);
  for (const char* key : {"lmdb-only", "held"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(walk(txn, db.t.authors, key, v10(100, 2), v10(200, 3)), (Values{b, c}));
    EXPECT_EQ(walk(txn, db.t.authors, key, v10(100, 1), v10(100, 1)), (Values{a}));
    std::string top;
    append_u32be(top, 100);
    top.append(8, '\xff');
    EXPECT_EQ(desc_from(txn, db.t.authors, key, top), (Values{b, a}));
  }
}

// ---- the newest-first cursor ----

TEST(IndexWalks, DescendingCursorStandsOnTheGreatestValueNotAboveItsStart) {
  WalkStore db;
  const std::string a = v10(10, 1), b = v10(20, 2), c = v10(30, 3), d = v10(40, 4);
  db.lmdb(db.t.kinds, "lmdb", {a, b, c, d});
  db.lmdb(db.t.kinds, "held", {a, c});
  db.put(2, "held", b, 1);
  db.put(2, "held", d, 1);
  db.put(2, "held", v10(50, 9), 2);  // after the reader's commit
  Txn txn = db.at(1);
  struct Case {
    const char* name;
    std::string start;
    Values want;
  } cases[] = {
      {"above every value", kTop, {d, c, b, a}},
      {"on a value", c, {c, b, a}},
      {"between two values", v10(25, 0), {b, a}},
      {"below every value", v10(5, 0), {}},
  };
  for (const char* key : {"lmdb", "held"}) {
    for (const Case& cs : cases) {
      SCOPED_TRACE(std::string(key) + ": " + cs.name);
      EXPECT_EQ(desc_from(txn, db.t.kinds, key, cs.start), cs.want);
    }
  }
  EXPECT_EQ(desc_from(txn, db.t.kinds, "absent", kTop), Values{});
}

// Random LMDB contents and layers of puts and deletions, read at every commit
// by every walk, against the set of values each commit leaves.
TEST(IndexWalks, WalksAgreeWithAModelAtEveryCommit) {
  const uint64_t seed = test::test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (rerun with KAVRO_SEED)");
  std::mt19937_64 rng(seed);
  WalkStore db;
  const std::string key = "model";
  std::set<std::string> base;
  uint64_t next_seq = 1;
  auto fresh = [&] { return v10(static_cast<uint32_t>(rng() % 400), next_seq++); };
  const size_t stored_count = rng() % 3000;
  {
    Values v;
    for (size_t i = 0; i < stored_count; ++i) v.push_back(fresh());
    db.lmdb(db.t.tags, key, v);
    base.insert(v.begin(), v.end());
  }
  std::vector<std::set<std::string>> at_commit{base};
  const uint64_t commits = 12;
  for (uint64_t c = 1; c <= commits; ++c) {
    if (rng() % 4 == 0) db.new_layer();
    std::set<std::string> now = at_commit.back();
    db.random_writes(rng, key, c, rng() % 400, now, fresh);
    at_commit.push_back(std::move(now));
  }
  for (uint64_t c = 0; c <= commits; ++c) {
    SCOPED_TRACE("commit " + std::to_string(c));
    const std::set<std::string>& want = at_commit[c];
    Txn txn = db.at(c);
    EXPECT_EQ(scan(txn, db.t.tags, key, false), Values(want.begin(), want.end()));
    EXPECT_EQ(scan(txn, db.t.tags, key, true), Values(want.rbegin(), want.rend()));
    EXPECT_EQ(must(count_values(txn, txn.memtable_view(), db.t.tags, key)), want.size());
    for (int r = 0; r < 5; ++r) {
      std::string lo = v10(static_cast<uint32_t>(rng() % 400), rng() % next_seq);
      std::string hi = v10(static_cast<uint32_t>(rng() % 400), rng() % next_seq);
      if (hi < lo) std::swap(lo, hi);
      Values between, below;
      for (const auto& v : want) {
        if (v >= lo && v <= hi) between.push_back(v);
        if (v <= hi) below.push_back(v);
      }
      std::reverse(below.begin(), below.end());  // the descending walk's order
      EXPECT_EQ(walk(txn, db.t.tags, key, lo, hi), between);
      EXPECT_EQ(desc_from(txn, db.t.tags, key, hi), below);
    }
  }
}

// Readers on other threads walk at the newest commit while the writer puts
// and deletes in the open layer and puts new layers in front; meant for
// ThreadSanitizer too.
TEST(IndexWalks, ConcurrentWalksSeeTheirCommitWhileTheWriterGoesOn) {
  const uint64_t seed = test::test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (rerun with KAVRO_SEED)");
  WalkStore db;
  const std::string key = "busy";
  Values stored;
  for (uint64_t i = 1; i <= 500; ++i) stored.push_back(v10(static_cast<uint32_t>(i % 97), i));
  db.lmdb(db.t.tags, key, stored);
  std::mutex mu;
  std::vector<std::set<std::string>> at_commit{std::set<std::string>(stored.begin(), stored.end())};
  std::atomic<uint64_t> committed{0};
  std::atomic<bool> done{false};

  std::vector<std::thread> readers;
  std::atomic<uint64_t> checks{0};
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&] {
      while (!done.load()) {
        const uint64_t c = committed.load();
        std::set<std::string> want;
        {
          std::lock_guard g(mu);
          want = at_commit[c];
        }
        Txn txn = db.at(c);
        EXPECT_EQ(desc_from(txn, db.t.tags, key, kTop), Values(want.rbegin(), want.rend())) << "commit " << c;
        EXPECT_EQ(walk(txn, db.t.tags, key, kLow, kHigh), Values(want.begin(), want.end())) << "commit " << c;
        checks.fetch_add(1);
      }
    });

  std::mt19937_64 rng(seed);
  uint64_t next_seq = 1000;
  for (uint64_t c = 1; c <= 200; ++c) {
    if (c % 50 == 0) db.new_layer();
    std::set<std::string> now;
    {
      std::lock_guard g(mu);
      now = at_commit.back();
    }
    db.random_writes(rng, key, c, 20, now, [&] { return v10(static_cast<uint32_t>(rng() % 97), next_seq++); });
    {
      std::lock_guard g(mu);
      at_commit.push_back(std::move(now));
    }
    committed.store(c);
  }
  // Every reader gets at least one look at the last commit.
  const uint64_t seen = checks.load();
  while (checks.load() < seen + 3) std::this_thread::yield();
  done.store(true);
  for (auto& t : readers) t.join();
}

// ---- list_index_keys ----

TEST(IndexKeyListing, KeysOfLmdbAndLayersAreListedOnceInOrder) {
  WalkStore db;
  const std::string nostr = tags_key("t", TagValue::key_from_text("nostr"), std::nullopt);
  const std::string other = tags_key("t", TagValue::key_from_text("nostrich"), std::nullopt);
  const std::string x = v10(1, 1);
  db.lmdb(db.t.tags, with_kind(nostr, 1), {x});
  db.lmdb(db.t.tags, with_kind(nostr, 7), {x});
  db.lmdb(db.t.tags, with_kind(other, 1), {x});
  // In LMDB and in the layer: listed once.
  db.put(kColumnTags, with_kind(nostr, 7), v10(2, 2), 1);
  db.new_layer();
  db.put(kColumnTags, with_kind(nostr, 30023), v10(3, 3), 2);
  // Its LMDB values all deleted by a layer: still listed.
  db.lmdb(db.t.tags, with_kind(nostr, 6), {x});
  db.del(kColumnTags, with_kind(nostr, 6), x, 2);
  // Put after the reader's commit, or put and deleted before it: no slot in
  // force, not listed.
  db.put(kColumnTags, with_kind(nostr, 4), x, 3);
  db.put(kColumnTags, with_kind(nostr, 5), x, 1);
  db.del(kColumnTags, with_kind(nostr, 5), x, 2);

  Txn txn = db.at(2);
  const Values want = {with_kind(nostr, 1), with_kind(nostr, 6), with_kind(nostr, 7), with_kind(nostr, 30023)};
  EXPECT_EQ(must(list_index_keys(txn, db.t.tags, nostr, nostr)), want);
  // Not through the kinds side map: the same keys by walking the layers' keys.
  const std::string t_prefix = tags_key("t", "", std::nullopt).substr(0, 2);
  Values all_t = must(list_index_keys(txn, db.t.tags, t_prefix, t_prefix));
  Values want_t = want;
  want_t.push_back(with_kind(other, 1));
  std::sort(want_t.begin(), want_t.end());
  EXPECT_EQ(all_t, want_t);
  // At commit 3 the key put then is listed.
  Txn later = db.at(3);
  EXPECT_EQ(must(list_index_keys(later, db.t.tags, nostr, nostr)).size(), 5u);
  // Nothing at or after start begins with the prefix.
  const std::string none = tags_key("t", TagValue::key_from_text("zzz"), std::nullopt);
  EXPECT_EQ(must(list_index_keys(txn, db.t.tags, none, none)), Values{});
}

TEST(IndexKeyListing, KeysALayerHasMergedComeFromLmdbOnly) {
  WalkStore db;
  const std::string prefix = tags_key("p", TagValue::key_from_text("bob"), std::nullopt);
  const std::string k1 = with_kind(prefix, 1), k7 = with_kind(prefix, 7);
  db.put(kColumnTags, k1, v10(1, 1), 1);
  db.put(kColumnTags, k7, v10(1, 2), 1);
  db.new_layer();
  struct Case {
    const char* name;
    uint8_t column;
    std::string position;
    Values want;
  } cases[] = {
      {"position before both keys", kColumnTags, prefix, {k1, k7}},
      {"position on the first key", kColumnTags, k1, {k7}},
      {"position past both keys", kColumnTags, k7 + "\xff", {}},
      {"a lower column merged", kColumnTags - 1, "\xff", {k1, k7}},
      {"a higher column merged", kColumnFacets, "", {}},
  };
  uint64_t c = 2;
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    // Later marks overrule earlier ones for readers at their commit.
    db.merged_up_to(1, cs.column, cs.position, c);
    Txn txn = db.at(c);
    EXPECT_EQ(must(list_index_keys(txn, db.t.tags, prefix, prefix)), cs.want);
    ++c;
  }
}

TEST(IndexKeyListing, ProofOfWorkRangesListDifficultiesFromTheirMinimum) {
  WalkStore db;
  auto pow_key = [](uint16_t difficulty, uint16_t kind) {
    std::string k("\x00\x02", 2);
    append_u16be(k, difficulty);
    append_u16be(k, kind);
    return k;
  };
  const std::string x = v10(1, 1);
  db.lmdb(db.t.facets, pow_key(8, 1), {x});
  db.lmdb(db.t.facets, pow_key(20, 1), {x});
  db.lmdb(db.t.facets, pow_key(300, 7), {x});
  db.lmdb(db.t.facets, std::string("\x01\x00\x00\x01", 4), {x});  // media
  db.put(kColumnFacets, pow_key(19, 1), x, 1);
  db.put(kColumnFacets, pow_key(21, 1), x, 1);
  db.new_layer();
  db.put(kColumnFacets, pow_key(20, 30023), x, 2);
  // Folded into the ordered keys, beside those still pending.
  db.mt.load_layers()->back()->tables[kColumnFacets]->ordered_keys();
  Txn txn = db.at(2);
  const std::string start("\x00\x02\x00\x14", 4), prefix(1, '\0');
  EXPECT_EQ(must(list_index_keys(txn, db.t.facets, start, prefix)),
            (Values{pow_key(20, 1), pow_key(20, 30023), pow_key(21, 1), pow_key(300, 7)}));
}

}  // namespace
}  // namespace kavro
