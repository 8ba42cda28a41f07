/*
 * Tests the in-memory layers that sit in front of LMDB, first alone and then with a real
 * environment below them. Writes go to the open layer under a commit number and stay staged until
 * the commit, or a read by the writer itself, publishes them. Reads go through a view pinned at a
 * commit, which picks the layers, merge positions and slots that count for it. The tests check
 * values, counts and key listings, some by looking straight into a layer's tables. The last part
 * drives random transactions and compares each view with plain ordered maps, also with readers on
 * other threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <tuple>

#include "memtable/layer.h"
#include "memtable/walks.h"
#include "tables/tables.h"

#include "support/scratch_dir.h"
#include "support/seed.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

using TempDir = ScratchDir;

// A 10-byte index value.
std::string v10(uint32_t created_at, uint64_t seq) { return IndexValue{created_at, seq}.encode(); }

// Puts a new, empty open layer in front, as a freeze does.
void push_layer(Memtable& mt) {
  // Copies the list of layer pointers and publishes the copy, so the list others have already
  // loaded doesn't change under them. The layers themselves are shared: the former open layer, at
  // index 0, is the same object at index 1 afterwards.
  auto list = std::make_shared<LayerList>(*mt.load_layers());
  list->insert(list->begin(), std::make_shared<Layer>());
  mt.publish_layers(std::move(list));
}

// Asks the layers alone what they say about one value at commit c; LMDB takes no part. The guards
// lock the column's table in the view's layers and must live until find_value has returned. An
// answer of undecided means that the layers leave the question to what is stored.
SlotState state_at(Memtable& mt, uint8_t col, std::string_view key, std::string_view v, uint64_t c) {
  MemtableView view = mt.pin(c);
  auto g = Memtable::read_lock_table(view, col);
  return Memtable::find_value(view, g, g.size(), key, SlotValue::of(v));
}

// Reads without bounds and with a limit of SIZE_MAX, so the batch isn't cut and the result is the
// layers' whole list for the key. The values are copied out because the batch ends with the
// function.
std::vector<std::string> range(const MemtableView& view, uint8_t col, std::string_view key, bool desc = false) {
  RangeBatch b = Memtable::read_range(view, col, key, {}, {}, SIZE_MAX, desc);
  std::vector<std::string> out;
  for (auto& v : b.values) out.emplace_back(v.view());
  return out;
}

// Looks at the layer itself: what is staged is published first.
const KeyEntry* entry(Memtable& mt, uint8_t col, std::string_view key, size_t layer = 0) {
  // Goes around views and their locks, so it fits only tests in which no other thread writes. The
  // result is null for a key without an entry, and it points into the table: fetch it again after
  // writes, because the map moves its entries as it grows.
  mt.publish();
  return (*mt.load_layers())[layer]->tables[col]->find(key);
}

// ---- slots and writes ----

TEST(Memtable, SlotStatesFollowCommitNumbers) {
  Memtable mt(nullptr);
  std::string v = v10(1, 1);
  mt.put(1, "k", v, 5);
  mt.clear_pending_commit();
  mt.del(1, "k", v, 7);
  // The put at 5 and the deletion at 7 share one slot, which is in force from 5 up to but not
  // including 7. Commit 4 is before the slot's start, so the layers can't say whether the value
  // exists and answer undecided rather than deleted.
  struct Case {
    uint64_t c;
    SlotState want;
  } cases[] = {{4, SlotState::undecided}, {5, SlotState::present}, {6, SlotState::present},
               {7, SlotState::deleted}, {100, SlotState::deleted}};
  for (auto& cs : cases) EXPECT_EQ(state_at(mt, 1, "k", v, cs.c), cs.want) << cs.c;
}

// Deletes a value the layer never got, which therefore has to be one stored below it. Before
// commit 4 the layer has no opinion and changes the count by 0; from commit 4 on it hides the
// value and takes one off the stored count.
TEST(Memtable, DeletingAStoredValueLeavesItUndecidedBefore) {
  Memtable mt(nullptr);
  std::string v = v10(1, 1);
  mt.del(2, "k", v, 4);
  EXPECT_EQ(state_at(mt, 2, "k", v, 3), SlotState::undecided);
  EXPECT_EQ(state_at(mt, 2, "k", v, 4), SlotState::deleted);
  EXPECT_EQ(entry(mt, 2, "k")->stored_deletions, 1u);
  EXPECT_EQ(Memtable::count_change_of(mt.pin(3), 2, "k"), 0);
  EXPECT_EQ(Memtable::count_change_of(mt.pin(4), 2, "k"), -1);
}

// A key's slots stay in an array up to 32 values, and the 33rd put moves them to a map. The
// answers at eight commits are recorded before the move and must be the same after it.
TEST(Memtable, ManyValuesMoveToTheMapWithSameAnswers) {
  Memtable mt(nullptr);
  // 32 values over commits 1..32, some deleted later; the 33rd moves them.
  const uint64_t commits[] = {0, 5, 16, 31, 32, 45, 80, 200};
  // Value i is put at commit i + 1 with created_at 100 - i, so each new value sorts before the
  // earlier ones and the array can't simply append.
  for (uint64_t i = 0; i < 31; ++i) mt.put(3, "k", v10(100 - i, i), i + 1);
  // Deletes i = 0, 3, ..., 30, which makes 11 deletions at commits 40 to 70. The probe at commit
  // 45 falls among them and sees only those of 40 and 43, so its count is 32 - 2 = 30.
  for (uint64_t i = 0; i < 31; i += 3) mt.del(3, "k", v10(100 - i, i), 40 + i);
  mt.put(3, "k", v10(100 - 31, 31), 32);
  std::vector<std::vector<std::string>> before;
  std::vector<int64_t> counts;
  for (uint64_t c : commits) {
    before.push_back(range(mt.pin(c), 3, "k"));
    counts.push_back(Memtable::count_change_of(mt.pin(c), 3, "k"));
  }
  ASSERT_TRUE(entry(mt, 3, "k")->values.in_array());
  // The 33rd value, at commit 300. That is above the recorded commits, so their answers mustn't
  // include it even though it now lies in the same map.
  mt.put(3, "k", v10(1, 999), 300);
  ASSERT_FALSE(entry(mt, 3, "k")->values.in_array());
  size_t i = 0;
  for (uint64_t c : commits) {
    EXPECT_EQ(range(mt.pin(c), 3, "k"), before[i]) << c;
    EXPECT_EQ(Memtable::count_change_of(mt.pin(c), 3, "k"), counts[i]) << c;
    ++i;
  }
  EXPECT_EQ(counts[2], 16);
  EXPECT_EQ(counts[4], 32);
  EXPECT_EQ(counts.back(), 32 - 11);
  EXPECT_EQ(Memtable::count_change_of(mt.pin(300), 3, "k"), counts.back() + 1);
  // created_at 1 is below the 69 to 100 of the other values, so the value put last is listed
  // first.
  EXPECT_EQ(range(mt.pin(300), 3, "k").front(), v10(1, 999));
}

// A slot value is 16 bytes: up to 15 of content, and its length in the last one. The empty value
// is therefore all zeros, and a 16th byte of content would leave no room for the length.
TEST(Memtable, FifteenByteValuesAreKeptSixteenAreFatal) {
  SlotValue s = SlotValue::of(std::string(15, 'x'));
  EXPECT_EQ(s.bytes[15], 15);
  EXPECT_EQ(s.view(), std::string(15, 'x'));
  SlotValue e = SlotValue::of("");
  EXPECT_EQ(e.bytes, (std::array<unsigned char, 16>{}));
  Memtable mt(nullptr);
  // The put runs in a child process that is expected to die with this message, so the table here
  // isn't touched by it.
  EXPECT_DEATH(mt.put(1, "k", std::string(16, 'x'), 1), "a value too long to keep");
}

TEST(Memtable, SlotValuesSortAsTheirBytes) {
  // 0xFF has to sort after 0x01, which holds only when bytes are compared as unsigned.
  EXPECT_LT(SlotValue::of("\x01"), SlotValue::of("\xFF"));
  EXPECT_LT(SlotValue::of(v10(1, 9)), SlotValue::of(v10(2, 0)));
  // Pairs that differ in one byte of either word, and in the length byte only.
  uint64_t seed = test::test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 20000; ++i) {
    std::string a(rng() % 16, '\0'), b;
    // Draws from just 0, 1, 2 and 0xFF, so that equal bytes and zeros, which look like padding,
    // are frequent, and so are bytes with the top bit set.
    for (char& ch : a) ch = static_cast<char>(rng() % 4 == 0 ? 0xFF : rng() % 3);
    b = a;
    switch (rng() % 3) {
      case 0:
        // Flips a single bit, so the two values differ in exactly one byte. An empty value stays
        // as it is, which also tests equal pairs.
        if (!b.empty()) b[rng() % b.size()] ^= static_cast<char>(1u << (rng() % 8));
        break;
      case 1:
        // Lengthens with zeros or cuts. Padding is zero too, so "ab" and "ab" plus one zero byte
        // differ only in the length byte, and only that byte can order them.
        b.resize(rng() % 16, '\0');
        break;
      default:
        b.resize(rng() % 16);
        for (char& ch : b) ch = static_cast<char>(rng());
    }
    SlotValue x = SlotValue::of(a), y = SlotValue::of(b);
    auto bytewise = std::lexicographical_compare_three_way(x.bytes.begin(), x.bytes.end(), y.bytes.begin(),
                                                           y.bytes.end());
    // The reference compares all 16 bytes one by one as unsigned chars, length byte last. A faster
    // comparison by words must give the same order.
    ASSERT_EQ(x <=> y, bytewise) << i;
    // Equality has to follow the original strings: without the length byte, a value and the same
    // value with zeros appended would be taken for one.
    ASSERT_EQ(x == y, a == b) << i;
    // Values of one length: the order of their bytes, as LMDB sorts them.
    if (a.size() == b.size()) {
      ASSERT_EQ(x < y, a < b) << i;
    }
  }
}

// Values as a key of the layer holds them: ascending seqs of one created_at
// make the common case, the others the orders an import or clock skew gives.
TEST(Memtable, ValueListsAgreeWithAnOrderedSetInEveryInsertionOrder) {
  uint64_t seed = test::test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (rerun with KAVRO_SEED)");
  std::mt19937_64 rng(seed);
  enum Order { ascending, descending, random, nearly_sorted, sawtooth, gaps_filled, older_half_last };
  for (Order order : {ascending, descending, random, nearly_sorted, sawtooth, gaps_filled, older_half_last}) {
    SCOPED_TRACE("order " + std::to_string(order));
    // At least 1500 values, far more than the 32 that fit in the array, so the main part of each
    // round runs on the form used after the spill.
    const uint64_t n = 1500 + rng() % 1000;
    std::vector<uint64_t> seqs(n);
    for (uint64_t i = 0; i < n; ++i) seqs[i] = i;
    if (order == descending) std::reverse(seqs.begin(), seqs.end());
    if (order == random) std::shuffle(seqs.begin(), seqs.end(), rng);
    // About a quarter of the places are swapped with one 1 to 100 further on, or with the last one
    // near the end. The list stays roughly ascending but has many late arrivals close to its end.
    if (order == nearly_sorted)
      for (uint64_t i = 0; i + 1 < n; ++i)
        if (rng() % 4 == 0) std::swap(seqs[i], seqs[std::min(n - 1, i + 1 + rng() % 100)]);
    // Runs of 300 ascending seqs, each fitting between the values of the earlier runs: i = 0, 1, 2
    // give 0, 10, 20, and i = 300, 301 give 1, 11. With n below 2500 there are at most nine runs,
    // so the seqs don't collide.
    if (order == sawtooth)
      for (uint64_t i = 0; i < n; ++i) seqs[i] = (i % 300) * 10 + i / 300;
    // The even seqs in order, then the odd ones.
    if (order == gaps_filled)
      for (uint64_t i = 0; i < n; ++i) seqs[i] = i < n / 2 ? 2 * i : 2 * (i - n / 2) + 1;
    // The newer half in order, then the older half in order.
    if (order == older_half_last)
      for (uint64_t i = 0; i < n; ++i) seqs[i] = i < n / 2 ? n / 2 + i : i - n / 2;
    auto value = [](uint64_t seq) { return SlotValue::of(v10(1, seq)); };

    LayerValues vals;
    std::map<SlotValue, SlotRange> want;
    for (uint64_t i = 0; i < n; ++i) {
      // Some values come twice: the slot is found, not added.
      uint64_t seq = rng() % 10 == 0 && i > 0 ? seqs[rng() % i] : seqs[i];
      // Called before each emplace, because at this point it isn't known yet whether the value is
      // new and needs room.
      vals.spill_if_full();
      // The range starts at i + 1, different for each attempt, so the check of from below shows
      // whether a repeated value kept its first range.
      SlotRange r{i + 1, kCommitMax};
      auto [got, inserted] = vals.emplace(value(seq), r);
      // std::map::emplace leaves an existing entry alone and reports false. The list must do the
      // same: a repeat returns the slot already there, and neither its range nor the size changes.
      ASSERT_EQ(inserted, want.emplace(value(seq), r).second) << i;
      ASSERT_EQ(got->from, want.at(value(seq)).from) << i;
      ASSERT_EQ(vals.size(), want.size());
    }
    ASSERT_FALSE(vals.in_array());

    auto listed = [&](const LayerValues& v) {
      std::vector<std::tuple<SlotValue, uint64_t, uint64_t>> out;
      v.for_each([&](const SlotValue& sv, SlotRange r) { out.emplace_back(sv, r.from, r.to); });
      return out;
    };
    auto expected = [&] {
      std::vector<std::tuple<SlotValue, uint64_t, uint64_t>> out;
      for (auto& [sv, r] : want) out.emplace_back(sv, r.from, r.to);
      return out;
    };
    ASSERT_EQ(listed(vals), expected());
    // Looks up absent values as well. Where a repeat took the place of a seq above, that seq may
    // never have been inserted, so there are gaps inside the list and not only past its end.
    for (uint64_t seq = 0; seq <= n; ++seq) ASSERT_EQ(vals.find(value(seq)) != nullptr, want.count(value(seq)) == 1);

    // Ranges: bounds on values, between them and beyond both ends.
    for (int q = 0; q < 300; ++q) {
      std::optional<SlotValue> lo, hi;
      // One time in five a side has no bound. The two bounds are drawn independently, so lo can
      // lie above hi; the filter over the map then leaves nothing, and the list must also visit
      // nothing.
      if (rng() % 5) lo = value(rng() % (n + 10));
      if (rng() % 5) hi = value(rng() % (n + 10));
      bool lo_incl = rng() % 2, hi_incl = rng() % 2, desc = rng() % 2;
      std::vector<SlotValue> got, exp;
      vals.for_range(lo, lo_incl, hi, hi_incl, desc, [&](const SlotValue& v, SlotRange) {
        got.push_back(v);
        return true;
      });
      for (auto& [v, r] : want) {
        if (lo && (v < *lo || (v == *lo && !lo_incl))) continue;
        if (hi && (v > *hi || (v == *hi && !hi_incl))) continue;
        exp.push_back(v);
      }
      if (desc) std::reverse(exp.begin(), exp.end());
      ASSERT_EQ(got, exp) << "query " << q;
      // Stopping early stops.
      size_t stop = 1 + rng() % 5, seen = 0;
      // The visitor returns false on its stop-th call, and no further call may follow. With fewer
      // values than stop the walk ends by itself, hence the smaller of the two numbers.
      vals.for_range(lo, lo_incl, hi, hi_incl, desc, [&](const SlotValue&, SlotRange) { return ++seen < stop; });
      ASSERT_EQ(seen, std::min(stop, exp.size()));
    }

    // Dropping every third slot and changing the rest, as a roll back does;
    // inserting afterwards still lands in order.
    uint64_t k = 0;
    // The callback gets the range by reference: true drops the slot, false keeps it with whatever
    // was changed in it. Counting with k drops the 1st, 4th, 7th slot and so on, which matches the
    // map only if the slots are visited in ascending order.
    size_t gone = vals.erase_if([&](const SlotValue&, SlotRange& r) {
      if (k++ % 3 == 0) return true;
      r.to = 7;
      return false;
    });
    k = 0;
    size_t want_gone = 0;
    for (auto it = want.begin(); it != want.end();) {
      if (k++ % 3 == 0) {
        it = want.erase(it);
        ++want_gone;
      } else {
        (it++)->second.to = 7;
      }
    }
    ASSERT_EQ(gone, want_gone);
    ASSERT_EQ(vals.size(), want.size());
    // Inserts into the thinned list. Seq 0 belongs at the very front. For an order whose seqs end
    // near n, as with n = 2000, seq 3001 goes last and then 2005 just before it.
    for (uint64_t seq : {n / 2 * 3 + 1, uint64_t{0}, n + 5}) {
      vals.emplace(value(seq), SlotRange{1, 7});
      want.emplace(value(seq), SlotRange{1, 7});
    }
    ASSERT_EQ(listed(vals), expected());
    // Everything gone, then filled again.
    vals.erase_if([](const SlotValue&, SlotRange&) { return true; });
    ASSERT_EQ(vals.size(), 0u);
    // The greater value goes in first, so the emptied list must still sort. A default range runs
    // from 0 to kCommitMax, as the expected tuples show.
    vals.emplace(value(3), SlotRange{});
    vals.emplace(value(1), SlotRange{});
    ASSERT_EQ(listed(vals), (std::vector<std::tuple<SlotValue, uint64_t, uint64_t>>{{value(1), 0, kCommitMax},
                                                                                     {value(3), 0, kCommitMax}}));
  }
}

// Key bytes live in blocks of the table; the map moves its entries as it grows.
TEST(Memtable, KeysOfEveryLengthSurviveTheMapGrowing) {
  Memtable mt(nullptr);
  std::vector<std::string> keys;
  // The empty key is allowed. 65535 is the longest key whose length fits the two bytes a change
  // set has for it, and the pair around 16 << 10 tests both sides of that size.
  for (size_t len : {size_t{0}, size_t{1}, size_t{2}, size_t{16 << 10}, size_t{(16 << 10) + 1}, size_t{65535}})
    keys.push_back(std::string(len, static_cast<char>('a' + len % 26)));
  // Enough short keys to grow the map several times and fill many blocks,
  // the long ones among them.
  for (int i = 0; i < 50000; ++i) {
    keys.push_back("k" + std::to_string(i));
    // Five keys of 20000 to 60000 bytes come between the short ones. All keys here are distinct,
    // in length or in content, which the check below needs: each must have exactly its own value.
    if (i % 10000 == 0) keys.push_back(std::string(20000 + i, 'z'));
  }
  // The seq is the key's index, so an entry that ended up with another key's bytes or slots shows
  // as a wrong value, not just as a missing one.
  for (size_t i = 0; i < keys.size(); ++i) mt.put(6, keys[i], v10(1, i), 1);
  mt.clear_pending_commit();
  MemtableView view = mt.pin(1);
  for (size_t i = 0; i < keys.size(); ++i) {
    auto got = range(view, 6, keys[i]);
    ASSERT_EQ(got, std::vector<std::string>{v10(1, i)}) << "key " << i << " of size " << keys[i].size();
  }
  std::vector<std::string> want = keys, listed;
  std::sort(want.begin(), want.end());
  // An empty start and prefix list every key of the column. The listing promises no order here, so
  // both sides are sorted before they are compared.
  layer_index_keys(view, 6, "", "", listed);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, want);
}

// Pins down the bytes of a change set record: column, 0 for a put or 1 for a deletion, key length
// in two bytes with the low one first, key, value length in one byte, value.
TEST(Memtable, ChangeSetRecordsEachWriteInOrder) {
  Memtable mt(nullptr);
  std::string key(34, 'a'), v = v10(0x01020304, 5);
  mt.put(4, key, v, 1);
  std::string cs = mt.take_change_set();
  // 1 + 1 + 2 + 34 + 1 + 10 = 49 bytes. The key length 34 is 0x22, so it reads 22 00.
  ASSERT_EQ(cs.size(), 49u);
  EXPECT_EQ(cs.substr(0, 4), "\x04\x00\x22\x00"s);
  EXPECT_EQ(cs.substr(4, 34), key);
  EXPECT_EQ(cs[38], '\x0A');
  EXPECT_EQ(cs.substr(39), v);
  // Taking the change set also empties it, so a write is handed out once.
  EXPECT_TRUE(mt.take_change_set().empty());

  mt.put(0, "id", "12345678", 2);
  mt.del(5, std::string(300, 'k'), "", 2);
  // The key length 300 is 0x012C and is written 2C 01. The literal is split after \x08 because a
  // hex escape would go on and swallow the digits of the value, and the s suffix keeps the zero
  // bytes, at which a plain literal would end.
  EXPECT_EQ(mt.take_change_set(), "\x00\x00\x02\x00id\x08"s + "12345678" + "\x05\x01\x2C\x01"s + std::string(300, 'k') +
                                      "\x00"s);
}

TEST(Memtable, RollBackRestoresTheOpenLayer) {
  Memtable mt(nullptr);
  std::string a = v10(1, 1), b = v10(2, 2), c = v10(3, 3), d = v10(4, 4);
  mt.put(6, "old", a, 1);
  mt.put(6, "old", d, 1);
  // Closes commit 1, so that the roll back below undoes the writes of commit 2 and leaves these.
  mt.clear_pending_commit();
  uint64_t slots = (*mt.load_layers())[0]->slot_count.load();
  auto before_old = range(mt.pin(1), 6, "old");
  int64_t before_count = Memtable::count_change_of(mt.pin(5), 6, "old");

  // The writes of commit 2 cover the different things to undo: a key that didn't exist, a new
  // value under an old key, the end of a slot put earlier, and a deletion of a value the layer
  // never held.
  mt.put(6, "new", b, 2);
  mt.put(6, "new", c, 2);
  mt.put(6, "old", c, 2);
  mt.del(6, "old", a, 2);
  mt.del(6, "old", v10(9, 9), 2);  // a stored value
  mt.roll_back();
  EXPECT_EQ(mt.pending_commit(), 0u);
  EXPECT_EQ(entry(mt, 6, "new"), nullptr);
  const LayerTable& t = *(*mt.load_layers())[0]->tables[6];
  // A key that is gone must also leave the list of keys waiting to be folded, or listings would
  // still offer it.
  for (auto& k : t.pending_keys) EXPECT_NE(*k, "new");
  EXPECT_EQ((*mt.load_layers())[0]->slot_count.load(), slots);
  // Read at commit 5, above the one rolled back: a leftover of commit 2 would be visible here,
  // while a view of commit 1 would hide it.
  EXPECT_EQ(range(mt.pin(5), 6, "old"), before_old);
  EXPECT_EQ(state_at(mt, 6, "old", a, 5), SlotState::present);
  EXPECT_EQ(state_at(mt, 6, "old", v10(9, 9), 5), SlotState::undecided);
  EXPECT_EQ(Memtable::count_change_of(mt.pin(5), 6, "old"), before_count);

  // Nothing pending: nothing to undo.
  mt.roll_back();
  EXPECT_EQ(range(mt.pin(5), 6, "old"), before_old);
  EXPECT_EQ((*mt.load_layers())[0]->slot_count.load(), slots);
}

// New facet keys are first collected in pending_keys and go into the sorted key_set together when
// there are 1024 of them. The test stops at 1023, checks that nothing moved, and then adds one
// more.
TEST(Memtable, FacetKeysFoldIntoTheOrderedSetSorted) {
  Memtable mt(nullptr);
  std::mt19937 rng(7);
  std::set<std::string> want;
  for (int i = 0; i < 1023; ++i) {
    std::string k = "f" + std::to_string(rng());
    // A random number drawn twice would not be a new key and leave the count short of 1023, so the
    // round is repeated.
    if (!want.insert(k).second) { --i; continue; }
    mt.put(6, k, v10(1, i), 1);
  }
  const LayerTable& t = *(*mt.load_layers())[0]->tables[6];
  mt.publish();
  EXPECT_EQ(t.pending_keys.size(), 1023u);
  EXPECT_TRUE(t.key_set.empty());
  mt.put(6, *want.begin(), v10(2, 2), 1);  // not a new key
  mt.publish();
  EXPECT_EQ(t.pending_keys.size(), 1023u);
  want.insert("zlast");
  mt.put(6, "zlast", v10(1, 1), 1);
  mt.publish();
  EXPECT_TRUE(t.pending_keys.empty());
  std::vector<std::string> got;
  for (auto& k : t.key_set) got.emplace_back(*k);
  EXPECT_EQ(got, std::vector<std::string>(want.begin(), want.end()));

  // A key folded already appears once.
  LayerTable own(6);
  // This table belongs to the test alone, so the fold is called without taking a lock. "b" is both
  // in the set and among the pending keys and must come out once.
  own.key_set.insert(own.arena.add("b"));
  for (auto k : {"c", "b", "a"}) own.pending_keys.push_back(own.arena.add(k));
  own.fold_pending_locked();
  got.clear();
  for (auto& k : own.key_set) got.emplace_back(*k);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
}

// The last two bytes of a tag key are its kind, high byte first: 00 07 is 7 and 01 00 is 256.
// Kinds are kept per hash of the bytes before them, and a kind seen again isn't added twice.
TEST(Memtable, TagKindsListDistinctKindsInArrivalOrder) {
  Memtable mt(nullptr);
  mt.put(5, "tag\x00\x07"s, v10(1, 1), 1);
  mt.put(5, "tag\x01\x00"s, v10(1, 2), 1);
  mt.put(5, "tag\x00\x07"s, v10(1, 3), 1);
  mt.put(5, "other\x00\x01"s, v10(1, 4), 1);
  // One byte is too short to end in a kind, so this key is stored but adds no entry, and the map
  // stays at two prefixes.
  mt.put(5, "x", v10(1, 5), 1);
  mt.publish();
  const LayerTable& t = *(*mt.load_layers())[0]->tables[5];
  EXPECT_EQ(t.tag_kinds.at(tag_prefix_hash("tag")), (TagKinds{7, 256}));
  EXPECT_EQ(t.tag_kinds.at(tag_prefix_hash("other")), (TagKinds{1}));
  EXPECT_EQ(t.tag_kinds.size(), 2u);
}

TEST(Memtable, PlanningEnumeratesKeysOfAllLayers) {
  Memtable mt(nullptr);
  for (int i = 0; i < 1030; ++i) mt.put(6, "p" + std::to_string(1000 + i), v10(1, i), 1);  // folds once
  mt.put(6, "q1", v10(1, 1), 1);
  mt.put(5, "t\x00\x01"s, v10(1, 1), 1);
  mt.clear_pending_commit();
  push_layer(mt);
  mt.put(6, "p0", v10(1, 1), 2);
  mt.put(6, "p1000", v10(1, 2), 2);  // also in the older layer
  mt.put(5, "t\x00\x02"s, v10(1, 1), 2);
  mt.put(5, "t\x00\x01"s, v10(1, 2), 2);
  mt.put(5, "u\x00\x03"s, v10(1, 2), 2);
  MemtableView view = mt.pin(2);
  // Sorted and once each, as planning takes them.
  auto listed = [&](uint8_t col, std::string_view prefix) {
    std::vector<std::string> out;
    // Each layer can contribute the same key, and the order isn't fixed, so the caller has to sort
    // and drop repeats, as done here.
    layer_index_keys(view, col, prefix, prefix, out);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  };
  auto keys = listed(kColumnFacets, "p");
  // The older layer has the 1030 keys p1000 to p2029 and the newer one adds p0. Its p1000 is a
  // repeat, so there are 1031 and not 1032.
  ASSERT_EQ(keys.size(), 1031u);
  EXPECT_EQ(keys.front(), "p0");
  EXPECT_EQ(keys[1], "p1000");
  EXPECT_EQ(keys.back(), "p2029");
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(listed(kColumnFacets, "q"), (std::vector<std::string>{"q1"}));
  EXPECT_TRUE(listed(kColumnFacets, "r").empty());
  EXPECT_EQ(listed(kColumnTags, "t"), (std::vector<std::string>{"t\x00\x01"s, "t\x00\x02"s}));
  EXPECT_TRUE(listed(kColumnTags, "v").empty());
}

// A history keeps up to four steps, each with a commit and the key's total change as of that
// commit, so that a count needn't walk the slots. Here commits 2 to 5 push out the step before
// them.
TEST(Memtable, CountHistoryAnswersOldCommits) {
  Memtable mt(nullptr);
  // The write that moves a key's slots into the map puts a history on it;
  // later commits extend it, dropping the oldest steps.
  for (uint64_t i = 0; i < 32; ++i) mt.put(1, "k", v10(1, i), 1);
  EXPECT_FALSE(entry(mt, 1, "k")->history);
  for (uint64_t c = 2; c <= 5; ++c) mt.put(1, "k", v10(2, c), c);
  ASSERT_TRUE(entry(mt, 1, "k")->history);
  const CountHistory& h = *entry(mt, 1, "k")->history;
  EXPECT_TRUE(h.truncated);
  ASSERT_EQ(h.count, 4);
  EXPECT_EQ(h.pairs[0].commit, 2u);
  // A running total, not the change of that commit: 32 values from commit 1 plus the one of commit
  // 2.
  EXPECT_EQ(h.pairs[0].delta, 33);
  // c = 1 is older than every kept step: the truncated history walks the slots.
  int64_t want[] = {0, 32, 33, 34, 35, 36, 36};
  for (uint64_t c = 0; c < 7; ++c) EXPECT_EQ(Memtable::count_change_of(mt.pin(c), 1, "k"), want[c]) << c;
  // A deletion within the same commit adjusts its step.
  mt.del(1, "k", v10(1, 0), 5);
  EXPECT_EQ(h.count, 4);
  EXPECT_EQ(Memtable::count_change_of(mt.pin(5), 1, "k"), 35);
  EXPECT_EQ(Memtable::count_change_of(mt.pin(4), 1, "k"), 35);
}

TEST(Memtable, UntruncatedHistoryAddsNothingBeforeItsFirstStep) {
  Memtable mt(nullptr);
  std::string a = v10(1, 1);
  mt.del(1, "k", a, 3);           // a stored value
  mt.put(1, "k", a, 5);           // put again: history built
  // Having a history doesn't depend on having many values: putting a deleted value again gives the
  // key one as well.
  ASSERT_TRUE(entry(mt, 1, "k")->history);
  // Nothing was dropped from this history, so commits before its first step are answered with 0;
  // only a truncated one has to go back to the slots for them. The deletion at 3 still gives -1 at
  // commits 3 and 4.
  EXPECT_FALSE(entry(mt, 1, "k")->history->truncated);
  int64_t want[] = {0, 0, 0, -1, -1, 1, 1};
  for (uint64_t c = 0; c < 7; ++c) EXPECT_EQ(Memtable::count_change_of(mt.pin(c), 1, "k"), want[c]) << c;
}

// Follows slot_count of the open layer to see when staged writes land in it. Views below the
// pending commit leave them staged. A view of the pending commit publishes a column when it reads
// a key that has staged changes there.
TEST(Memtable, StagedChangesWaitForTheCommitOrTheWritersOwnRead) {
  Memtable mt(nullptr);
  std::string a = v10(1, 1), b = v10(2, 2);
  mt.put(2, "k", a, 1);
  mt.take_change_set();
  mt.clear_pending_commit();
  // The memtable keeps this layer alive while it is in the published list, so the reference holds
  // as long as the test pushes no new layer.
  const Layer& open = *mt.load_layers()->front();
  ASSERT_EQ(open.slot_count.load(), 1u);

  mt.put(2, "k", b, 2);
  mt.put(5, "t", b, 2);
  // A reader of commit 1 leaves them staged and sees what it saw.
  MemtableView reader = mt.pin(1);
  EXPECT_EQ(range(reader, 2, "k"), std::vector<std::string>{a});
  EXPECT_EQ(open.slot_count.load(), 1u);
  // The writer's view of commit 2: a read of a key nothing staged is for
  // leaves them staged; one of a staged key publishes its column, only that one.
  MemtableView own = mt.pin(2);
  EXPECT_TRUE(range(own, 2, "other").empty());
  EXPECT_EQ(open.slot_count.load(), 1u);
  EXPECT_EQ(range(own, 2, "k"), (std::vector<std::string>{a, b}));
  EXPECT_EQ(open.slot_count.load(), 2u);
  EXPECT_EQ(open.tables[5]->find("t"), nullptr);
  // The count is a read like any other: it publishes column 5 on its way, which the next line sees
  // in the table.
  EXPECT_EQ(Memtable::count_change_of(own, 5, "t"), 1);
  EXPECT_NE(open.tables[5]->find("t"), nullptr);

  // Rolled back: the staged change never lands, the published ones go.
  mt.put(2, "k", v10(3, 3), 2);
  mt.put(6, "f", a, 2);
  mt.roll_back();
  mt.take_change_set();
  EXPECT_EQ(range(mt.pin(2), 2, "k"), std::vector<std::string>{a});
  EXPECT_EQ(open.slot_count.load(), 1u);
  std::vector<std::string> facets;
  layer_index_keys(mt.pin(2), 6, "", "", facets);
  EXPECT_TRUE(facets.empty());
  EXPECT_EQ(entry(mt, 6, "f"), nullptr);

  // The commit publishes everything.
  mt.put(3, "x", a, 2);
  mt.put(3, "y", b, 2);
  // Taking the change set is the step that publishes: with no read in between, the open layer goes
  // from 1 slot to 3.
  EXPECT_FALSE(mt.take_change_set().empty());
  EXPECT_EQ(open.slot_count.load(), 3u);
}

// A reader holding a column's read locks doesn't hold up the writer's puts
// into that column: they wait for the commit.
TEST(Memtable, PutsDoNotWaitForReadersOfTheirColumn) {
  Memtable mt(nullptr);
  mt.put(5, "t", v10(1, 1), 1);
  mt.take_change_set();
  mt.clear_pending_commit();
  MemtableView view = mt.pin(1);
  // Declared outside the block because the destructor of a future from std::async waits for its
  // task. Inside, it would run before the guards are released, and puts blocked on those locks
  // would hang the test instead of failing it.
  std::future<void> puts;
  {
    LayerReadGuards held = Memtable::read_lock_table(view, 5);
    puts = std::async(std::launch::async, [&] {
      for (uint64_t i = 0; i < 10000; ++i) mt.put(5, "t" + std::to_string(i % 100), v10(2, i), 2);
    });
    // Generous: the puts take milliseconds, and never end while they wait on the lock.
    EXPECT_EQ(puts.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  }
  puts.wait();
  mt.take_change_set();
  mt.clear_pending_commit();
  // i % 100 spreads 10000 puts over 100 keys, so "t0" gets 100 values, each with its own seq.
  EXPECT_EQ(Memtable::count_change_of(mt.pin(2), 5, "t0"), 100);
}

// ---- views ----

TEST(MemtableView, PinsLayersAndMarksByCommit) {
  Memtable mt(nullptr);
  mt.put(2, "a", v10(1, 1), 1);
  mt.put(2, "m", v10(1, 2), 1);
  mt.clear_pending_commit();
  push_layer(mt);
  LayerPtr frozen = (*mt.load_layers())[1];
  // A mark says that from its commit on, the layer has been merged into LMDB up to and including
  // this column and key. A view takes the latest mark not above its own commit: none at 3, "c" at
  // 4 and 5, "m" at 6.
  frozen->marks.push_back(MergeMark{4, 2, std::make_shared<const std::string>("c")});
  frozen->marks.push_back(MergeMark{6, 2, std::make_shared<const std::string>("m")});

  struct Case {
    uint64_t c;
    size_t layers;
    uint8_t col;
    const char* key;
  } cases[] = {{3, 2, kNoColumn, nullptr}, {4, 2, 2, "c"}, {5, 2, 2, "c"}, {6, 2, 2, "m"}};
  for (auto& cs : cases) {
    MemtableView v = mt.pin(cs.c);
    ASSERT_EQ(v.layers.size(), cs.layers) << cs.c;
    EXPECT_EQ(v.positions[1].column, cs.col) << cs.c;
    if (cs.key) {
      EXPECT_EQ(*v.positions[1].key, cs.key);
    }
    EXPECT_EQ(v.positions[0].column, kNoColumn);
  }
  // Keys up to the position are read from LMDB alone.
  MemtableView v4 = mt.pin(4);
  // The position orders by column first and then by key. Column 1 lies wholly before (2, "c") and
  // needs no look into the layer, column 3 wholly after it; in column 2 "c" itself is done and
  // "ca" isn't.
  EXPECT_FALSE(v4.consults(1, 2, "a"));
  EXPECT_FALSE(v4.consults(1, 2, "c"));
  EXPECT_TRUE(v4.consults(1, 2, "ca"));
  EXPECT_FALSE(v4.consults(1, 1, "z"));
  EXPECT_TRUE(v4.consults(1, 3, "a"));
  // "a" is in the older layer, but a view of commit 4 has it behind the merge position, and the
  // open layer is empty. For such a view no layer has anything to say about the key.
  EXPECT_TRUE(Memtable::lacks_key(v4, 2, "a"));
  EXPECT_FALSE(Memtable::lacks_key(v4, 2, "m"));
  EXPECT_TRUE(Memtable::lacks_key(mt.pin(6), 2, "m"));

  // A layer fully merged at commit 7 drops out of views from 7 on, while views of earlier commits
  // still include it. What remains at 7 is the empty open layer.
  frozen->merged_at = 7;
  EXPECT_EQ(mt.pin(6).layers.size(), 2u);
  EXPECT_EQ(mt.pin(7).layers.size(), 1u);
  EXPECT_TRUE(mt.pin(7).column_is_empty(2));
  EXPECT_FALSE(mt.pin(6).column_is_empty(2));
}

// The limit applies to each layer, not to the merged result. When a layer reaches it, the batch
// may only go as far as each layer has been read in full, so it is cut at the nearest of the last
// values read.
TEST(MemtableRange, BatchesCutAtTheNearestNthValue) {
  Memtable mt(nullptr);
  // Older layer: even values 0..38; newer: odd 1..39.
  for (uint64_t i = 0; i < 40; i += 2) mt.put(1, "k", v10(1, i), 1);
  mt.clear_pending_commit();
  push_layer(mt);
  for (uint64_t i = 1; i < 40; i += 2) mt.put(1, "k", v10(1, i), 2);
  MemtableView view = mt.pin(2);
  auto seqs = [](const RangeBatch& b) {
    std::vector<uint64_t> out;
    for (auto& v : b.values) out.push_back(IndexValue::decode(v.view())->seq);
    return out;
  };
  RangeBatch b = Memtable::read_range(view, 1, "k", {}, {}, 16, false);
  ASSERT_TRUE(b.cut);
  // The older layer stopped at 30, so whether it has a 32 isn't known yet. The 31 already read
  // from the newer layer may not be given out past the cut and comes with the next batch. The
  // result has 31 values, more than the limit of 16.
  EXPECT_EQ(IndexValue::decode(b.cut_off.view())->seq, 30u);  // smaller 16th: 30 (even) vs 31
  std::vector<uint64_t> want;
  for (uint64_t i = 0; i <= 30; ++i) want.push_back(i);
  EXPECT_EQ(seqs(b), want);
  // Going on means excluding the cut-off value itself. With 32 allowed per layer neither one
  // reaches the limit, so this batch isn't cut and the range is finished.
  RangeBatch next = Memtable::read_range(view, 1, "k", RangeBound{RangeBound::excluded, b.cut_off}, {}, 32, false);
  EXPECT_FALSE(next.cut);
  EXPECT_EQ(seqs(next), (std::vector<uint64_t>{31, 32, 33, 34, 35, 36, 37, 38, 39}));

  RangeBatch d = Memtable::read_range(view, 1, "k", {}, {}, 16, true);
  ASSERT_TRUE(d.cut);
  EXPECT_EQ(IndexValue::decode(d.cut_off.view())->seq, 9u);  // larger 16th: 9 (odd) vs 8
  EXPECT_EQ(d.values.size(), 31u);
  EXPECT_EQ(seqs(d).front(), 39u);

  // Bounds: included and excluded.
  RangeBatch r = Memtable::read_range(view, 1, "k", RangeBound::incl(v10(1, 5)), RangeBound::excl(v10(1, 9)), 100,
                                      false);
  EXPECT_EQ(seqs(r), (std::vector<uint64_t>{5, 6, 7, 8}));
}

// Runs the same bounds on a short list in the array and a long one in the map and compares both
// with a plain filter. Equal bounds with a side excluded, and a lower bound above the upper one,
// must give nothing instead of running past each other.
TEST(MemtableRange, BoundsSelectTheSameInArrayAndMap) {
  struct Bound {
    RangeBound::Kind kind;
    uint64_t seq;
  };
  struct Case {
    Bound lo, hi;
  } cases[] = {
      {{RangeBound::unbounded, 0}, {RangeBound::unbounded, 0}}, {{RangeBound::included, 4}, {RangeBound::included, 8}},
      {{RangeBound::excluded, 4}, {RangeBound::excluded, 8}},   {{RangeBound::included, 5}, {RangeBound::included, 5}},
      {{RangeBound::excluded, 6}, {RangeBound::excluded, 6}},   {{RangeBound::included, 6}, {RangeBound::excluded, 6}},
      {{RangeBound::excluded, 9}, {RangeBound::included, 3}},   {{RangeBound::excluded, 3}, {RangeBound::unbounded, 0}},
      {{RangeBound::unbounded, 0}, {RangeBound::excluded, 1}},  {{RangeBound::included, 100}, {RangeBound::unbounded, 0}},
  };
  // Values are the even seqs 0..2(n-1); bounds fall on values and between them.
  for (uint64_t n : {6, 40}) {
    Memtable mt(nullptr);
    for (uint64_t i = 0; i < n; ++i) mt.put(1, "k", v10(1, 2 * i), 1);
    ASSERT_EQ(entry(mt, 1, "k")->values.in_array(), n < 32);
    MemtableView view = mt.pin(1);
    for (const Case& cs : cases) {
      for (bool desc : {false, true}) {
        auto bound = [](Bound b) { return RangeBound{b.kind, SlotValue::of(v10(1, b.seq))}; };
        std::vector<uint64_t> want;
        for (uint64_t i = 0; i < n; ++i) {
          uint64_t x = 2 * i;
          bool ok_lo = cs.lo.kind == RangeBound::unbounded || x > cs.lo.seq ||
                       (x == cs.lo.seq && cs.lo.kind == RangeBound::included);
          bool ok_hi = cs.hi.kind == RangeBound::unbounded || x < cs.hi.seq ||
                       (x == cs.hi.seq && cs.hi.kind == RangeBound::included);
          if (ok_lo && ok_hi) want.push_back(x);
        }
        if (desc) std::reverse(want.begin(), want.end());
        RangeBatch b = Memtable::read_range(view, 1, "k", bound(cs.lo), bound(cs.hi), 1000, desc);
        std::vector<uint64_t> got;
        for (auto& v : b.values) got.push_back(IndexValue::decode(v.view())->seq);
        EXPECT_EQ(got, want) << "n " << n << " lo " << cs.lo.seq << " hi " << cs.hi.seq << " desc " << desc;
      }
    }
  }
}

// The newer layer holds only the deletion of a, not its put. At commit 8 the older layer counts 2
// and the newer one -1, which makes 1, and the merged range must leave a out although the older
// layer still lists it.
TEST(MemtableRange, NewerDeletionsHideOlderLayersValues) {
  Memtable mt(nullptr);
  std::string a = v10(1, 1), b = v10(1, 2);
  mt.put(1, "k", a, 3);
  mt.put(1, "k", b, 3);
  mt.clear_pending_commit();
  push_layer(mt);
  mt.del(1, "k", a, 8);
  EXPECT_EQ(range(mt.pin(8), 1, "k"), (std::vector<std::string>{b}));
  EXPECT_EQ(range(mt.pin(7), 1, "k"), (std::vector<std::string>{a, b}));
  EXPECT_EQ(Memtable::count_change_of(mt.pin(8), 1, "k"), 1);
  EXPECT_EQ(Memtable::count_change_of(mt.pin(7), 1, "k"), 2);
}

// ---- with LMDB ----

constexpr uint64_t kMap = 64ull << 20;

// An LMDB environment in a scratch directory with the tables the tests use. The column list ties
// ids, tags and facets to columns 0, 5 and 6; plain is left out on purpose and so has no layers.
// The directory is declared first, so it outlives the environment whose files lie in it.
struct Db {
  TempDir dir;
  std::shared_ptr<Environments> envs;
  Table ids, tags, facets, plain;
  ColumnList columns;
  Db() {
    envs = *Environments::open(dir.path().string(), kMap);
    ids = *envs->open_table(0, "ids", kSpecPlain);
    tags = *envs->open_table(0, "tags", kSpecIndex);
    facets = *envs->open_table(0, "facets", kSpecIndex);
    plain = *envs->open_table(0, "other", kSpecIndex);
    columns = std::make_shared<const std::vector<MemtableTable>>(
        std::vector<MemtableTable>{{ids, 0}, {tags, 5}, {facets, 6}});
  }
  // Writes straight into LMDB in a transaction of its own, past the layers. The void return type
  // is what allows ASSERT, and a failure leaves only this function, not the test that called it.
  void store(Table t, std::string_view key, std::string_view value) {
    auto w = envs->begin_write();
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(w->put(t, key, value).ok());
    ASSERT_TRUE(Txn::commit(std::move(*w)).ok());
  }
  // The transaction sees LMDB as of its begin, so tests store first and open it afterwards. ASSERT
  // can't be used in a function that returns a value, hence the abort.
  Txn read() {
    auto r = envs->begin(MDB_RDONLY);
    if (!r) std::abort();
    return std::move(r).value();
  }
};

// Collects what a reader gets from LMDB and the view's layers merged. A null view means LMDB
// alone. The callback returns true to go on.
std::vector<std::string> scan(Txn& txn, const MemtableView* view, Table t, std::string_view key, bool desc = false) {
  std::vector<std::string> out;
  auto st = scan_values(txn, view, t, key, desc, [&](std::string_view v) {
    out.emplace_back(v);
    return true;
  });
  EXPECT_TRUE(st.ok());
  return out;
}

TEST(MemtableLmdb, WithoutLayersOrColumnLmdbAnswers) {
  Db db;
  db.store(db.plain, "k", v10(1, 1));
  db.store(db.plain, "k", v10(1, 2));
  db.store(db.ids, "id", "12345678");
  Memtable mt(db.columns);
  mt.put(5, "k", v10(1, 3), 1);  // another column's key: no effect
  MemtableView view = mt.pin(1);
  Txn txn = db.read();
  // A null view and a view whose layers hold nothing for these tables have to give the same
  // answers.
  for (const MemtableView* v : {static_cast<const MemtableView*>(nullptr), static_cast<const MemtableView*>(&view)}) {
    EXPECT_EQ(scan(txn, v, db.plain, "k"), (std::vector<std::string>{v10(1, 1), v10(1, 2)}));
    EXPECT_EQ(*count_values(txn, v, db.plain, "k"), 2u);
    // Two things are unwrapped: the outer result says whether the read worked, the inner optional
    // whether the key has a value. A missing key is a successful read without a value.
    EXPECT_EQ(**memtable_get(txn, v, db.ids, "id"), "12345678");
    EXPECT_FALSE(memtable_get(txn, v, db.ids, "none")->has_value());
  }
}

TEST(MemtableLmdb, DeletionsInLayersHideStoredValues) {
  Db db;
  std::string s1 = v10(1, 1), s2 = v10(5, 2), m1 = v10(3, 3);
  db.store(db.tags, "t", s1);
  db.store(db.tags, "t", s2);
  db.store(db.ids, "id", "11111111");
  Memtable mt(db.columns);
  mt.put(5, "t", m1, 5);
  mt.del(5, "t", s2, 6);
  mt.del(0, "id", "11111111", 6);
  Txn txn = db.read();
  // One read transaction serves all three views: LMDB doesn't change here, and only the commit
  // decides which layer changes count.
  MemtableView v4 = mt.pin(4), v5 = mt.pin(5), v6 = mt.pin(6);
  EXPECT_EQ(scan(txn, &v4, db.tags, "t"), (std::vector<std::string>{s1, s2}));
  EXPECT_EQ(scan(txn, &v5, db.tags, "t"), (std::vector<std::string>{s1, m1, s2}));
  EXPECT_EQ(scan(txn, &v5, db.tags, "t", true), (std::vector<std::string>{s2, m1, s1}));
  EXPECT_EQ(scan(txn, &v6, db.tags, "t"), (std::vector<std::string>{s1, m1}));
  EXPECT_EQ(*count_values(txn, &v4, db.tags, "t"), 2u);
  // Two stored values plus the put of commit 5. At commit 6 the deletion of s2 brings it back to
  // 2.
  EXPECT_EQ(*count_values(txn, &v5, db.tags, "t"), 3u);
  EXPECT_EQ(*count_values(txn, &v6, db.tags, "t"), 2u);
  EXPECT_EQ(**memtable_get(txn, &v5, db.ids, "id"), "11111111");
  EXPECT_FALSE(memtable_get(txn, &v6, db.ids, "id")->has_value());

  // More deletions than LMDB holds count as none.
  mt.del(5, "u", s1, 7);
  MemtableView v7 = mt.pin(7);
  EXPECT_EQ(*count_values(txn, &v7, db.tags, "u"), 0u);
}

// The older layer alone would still answer with the value. The newer layer's deletion must win for
// commit 3, while a view of commit 2 doesn't see it and gets the value.
TEST(MemtableLmdb, PointReadSkipsAValueANewerLayerDeleted) {
  Db db;
  Memtable mt(db.columns);
  mt.put(0, "id", "AAAAAAAA", 2);
  mt.clear_pending_commit();
  push_layer(mt);
  mt.del(0, "id", "AAAAAAAA", 3);
  Txn txn = db.read();
  MemtableView v2 = mt.pin(2), v3 = mt.pin(3);
  EXPECT_EQ(**memtable_get(txn, &v2, db.ids, "id"), "AAAAAAAA");
  EXPECT_FALSE(memtable_get(txn, &v3, db.ids, "id")->has_value());
}

TEST(MemtableLmdb, KeysUpToTheMergedPositionAreReadFromLmdbAlone) {
  Db db;
  Memtable mt(db.columns);
  std::string x = v10(1, 1), y = v10(2, 2);
  mt.put(5, "a", x, 1);
  mt.put(5, "b", x, 1);
  mt.put(5, "c", x, 1);
  mt.clear_pending_commit();
  push_layer(mt);
  // A merge turn at commit 2 wrote "a" and "b" into LMDB (here: "b" with
  // another value, to tell where an answer came from).
  db.store(db.tags, "a", x);
  db.store(db.tags, "b", y);
  (*mt.load_layers())[1]->marks.push_back(MergeMark{2, 5, std::make_shared<const std::string>("b")});
  Txn txn = db.read();
  MemtableView v1 = mt.pin(1), v2 = mt.pin(2);
  // Only y comes back, so the answer is LMDB's: "b" lies at the merge position, and the layer's x
  // is no longer looked at. The count must also leave out the layer's +1, or it would say 2.
  EXPECT_EQ(scan(txn, &v2, db.tags, "b"), (std::vector<std::string>{y}));
  EXPECT_EQ(*count_values(txn, &v2, db.tags, "b"), 1u);
  EXPECT_EQ(scan(txn, &v2, db.tags, "c"), (std::vector<std::string>{x}));
  EXPECT_EQ(scan(txn, &v2, db.tags, "a"), (std::vector<std::string>{x}));
  // Before the mark's commit the layer still answers for "b".
  EXPECT_EQ(scan(txn, &v1, db.tags, "b"), (std::vector<std::string>{x, y}));
}

// delete_if_present has to find out whether the value exists for the writer, through the open
// layer, the older one and then LMDB, and file a deletion only if it does. Each row puts the
// deciding change in a different place.
TEST(MemtableLmdb, DeleteIfPresentDeletesExactlyWhatTheWriterSees) {
  std::string x = v10(1, 1);
  struct Case {
    const char* name;
    bool in_lmdb;
    // Changes of the older layer (commit 2) and of the open one (commit 3).
    enum Change { none, put, del } older, open;
    bool deleted;
  } cases[] = {
      {"nowhere", false, Case::none, Case::none, false},
      {"in LMDB only", true, Case::none, Case::none, true},
      {"put in the open layer", false, Case::none, Case::put, true},
      {"put in the older layer", false, Case::put, Case::none, true},
      {"deleted in the older layer", true, Case::del, Case::none, false},
      {"deleted in the open layer", true, Case::none, Case::del, false},
      {"deleted, then put again", true, Case::del, Case::put, true},
      {"put, then deleted", false, Case::put, Case::del, false},
  };
  // Stored::known, where the claim holds (LMDB has the value wherever the
  // layers don't decide), answers the same without asking LMDB.
  for (Memtable::Stored stored : {Memtable::Stored::look_up, Memtable::Stored::known}) {
    for (const Case& cs : cases) {
      // With nothing in LMDB and nothing in the layers the claim that the value is stored would be
      // false, so this row can't be run with known.
      if (stored == Memtable::Stored::known && !cs.in_lmdb && cs.older == Case::none && cs.open == Case::none)
        continue;
      SCOPED_TRACE(std::string(cs.name) + (stored == Memtable::Stored::known ? ", known stored" : ""));
      Db db;
      if (cs.in_lmdb) db.store(db.tags, "t", x);
      Memtable mt(db.columns);
      // Another value under the key, so that the key is in both layers.
      mt.put(5, "t", v10(9, 9), 2);
      if (cs.older != Case::none) cs.older == Case::put ? mt.put(5, "t", x, 2) : mt.del(5, "t", x, 2);
      mt.take_change_set();
      mt.clear_pending_commit();
      push_layer(mt);
      if (cs.open != Case::none) cs.open == Case::put ? mt.put(5, "t", x, 3) : mt.del(5, "t", x, 3);
      mt.take_change_set();
      Txn txn = db.read();
      MemtableView view = mt.pin(3);
      auto r = mt.delete_if_present(txn, view, db.tags, 5, "t", x, 3, stored);
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, cs.deleted);
      // A deletion is filed like any other; nothing changes when there was none.
      EXPECT_EQ(mt.take_change_set(), cs.deleted ? "\x05\x01\x01\x00t\x0a"s + x : ""s);
      // The view was pinned before the call but still sees the deletion, because that carries
      // commit 3, the view's own commit. Whatever the starting point, only the other value is
      // left.
      EXPECT_EQ(scan(txn, &view, db.tags, "t"), std::vector<std::string>{v10(9, 9)});
      EXPECT_EQ(*count_values(txn, &view, db.tags, "t"), 1u);
      // Readers of the commits before see what they saw.
      MemtableView before = mt.pin(2);
      // At commit 2 the open layer's changes don't count yet, so only the older layer decides, and
      // LMDB where that layer has nothing on x.
      bool seen_before = cs.older == Case::put || (cs.in_lmdb && cs.older != Case::del);
      EXPECT_EQ(scan(txn, &before, db.tags, "t").size(), seen_before ? 2u : 1u);
    }
  }

  // LMDB holds a greater value under the key, not this one.
  {
    Db db;
    db.store(db.tags, "t", v10(2, 2));
    Memtable mt(db.columns);
    Txn txn = db.read();
    MemtableView view = mt.pin(1);
    // x sorts before the stored value, so a search for the first value not below x does find
    // something. It must be compared with x before it counts as present.
    EXPECT_FALSE(*mt.delete_if_present(txn, view, db.tags, 5, "t", x, 1));
    EXPECT_TRUE(mt.take_change_set().empty());
  }

  // ids: the key's one value, and only that value.
  Db db;
  db.store(db.ids, "id", "11111111");
  Memtable mt(db.columns);
  Txn txn = db.read();
  MemtableView view = mt.pin(1);
  EXPECT_FALSE(*mt.delete_if_present(txn, view, db.ids, 0, "id", "22222222", 1));
  EXPECT_FALSE(*mt.delete_if_present(txn, view, db.ids, 0, "none", "11111111", 1));
  EXPECT_TRUE(*mt.delete_if_present(txn, view, db.ids, 0, "id", "11111111", 1));
  EXPECT_FALSE(memtable_get(txn, &view, db.ids, "id")->has_value());
  // The same call succeeded just above. Now the writer's view sees its own deletion, so there is
  // nothing left to delete, although LMDB still holds the value.
  EXPECT_FALSE(*mt.delete_if_present(txn, view, db.ids, 0, "id", "11111111", 1));
}

// The writer's walks and key listings publish what they may see of its
// staged changes first: each read below is the first after the put.
TEST(MemtableLmdb, TheWritersWalksAndKeyListingsSeeWhatItStaged) {
  const std::string x = v10(1, 1);
  // The key is the prefix followed by a two-byte kind, so listing from the prefix must find it.
  const std::string tag = "\x01p\x01v\x00\x07"s, tag_prefix = "\x01p\x01v"s;
  auto walk = [](Txn& txn, const MemtableView& view, Table t, const ValueBounds& bounds, bool desc) {
    // The column is passed in here, so the walk serves only tables of column 5. It ends when next
    // succeeds without a value.
    auto cursor = ValueCursor::open_with(txn, &view, t, "t", bounds, desc, uint8_t{5});
    EXPECT_TRUE(cursor.ok());
    std::vector<std::string> out;
    for (;;) {
      auto v = cursor->next();
      EXPECT_TRUE(v.ok());
      if (!v.ok() || !*v) return out;
      out.emplace_back(**v);
    }
  };
  auto listed = [](const MemtableView& view, uint8_t col, std::string_view start, std::string_view prefix) {
    std::vector<std::string> out;
    layer_index_keys(view, col, start, prefix, out);
    return out;
  };
  struct Case {
    const char* name;
    uint8_t col;
    std::string key;
    std::function<std::vector<std::string>(Db&, Txn&, const MemtableView&)> read;
    std::vector<std::string> want;
  } cases[] = {
      {"a walk of a key the caller found", 5, "t",
       [&](Db& db, Txn& txn, const MemtableView& v) { return walk(txn, v, db.tags, {}, false); }, {x}},
      {"a descending walk below a bound", 5, "t",
       [&](Db& db, Txn& txn, const MemtableView& v) {
         return walk(txn, v, db.tags, ValueBounds{std::nullopt, v10(2, 2)}, true);
       },
       {x}},
      {"the tags keys", 5, "t", [&](Db&, Txn&, const MemtableView& v) { return listed(v, 5, "", ""); }, {"t"}},
      {"the kinds of a tag value", 5, tag,
       [&](Db&, Txn&, const MemtableView& v) { return listed(v, 5, tag_prefix, tag_prefix); }, {tag}},
      {"the facets keys", 6, "f", [&](Db&, Txn&, const MemtableView& v) { return listed(v, 6, "", ""); }, {"f"}},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    // Each case gets a fresh memtable and an empty database. No earlier read can have published
    // the put, and an answer can only come from the layers.
    Db db;
    Memtable mt(db.columns);
    mt.put(cs.col, cs.key, x, 1);
    Txn txn = db.read();
    MemtableView own = mt.pin(1);
    EXPECT_EQ(cs.read(db, txn, own), cs.want);
  }
}

// ---- model-based ----

// The committed contents of the three tables, as LMDB would hold them.
using Contents = std::array<std::map<std::string, std::set<std::string>>, 3>;
// Column numbers by position in Contents. The order must match table() and the column list that Db
// builds.
constexpr uint8_t kCols[3] = {0, 5, 6};

// Runs random transactions against the memtable and keeps the expected contents of every commit.
// One thread writes; others may call at() and check(), which don't touch rng or next_seq. db comes
// before mt because mt is built from its columns.
struct ModelRun {
  Db db;
  Memtable mt{db.columns};
  std::mt19937_64 rng;
  std::vector<Contents> history;  // history[c]: as of commit c; guarded by mu
  std::mutex mu;
  std::atomic<uint64_t> committed{0};
  // Never reused, so each value in a run is unique and a put never brings back a deleted one.
  uint64_t next_seq = 1;
  // Chosen for key comparison: one key is a prefix of another, one contains a zero byte, and one
  // is the byte 0xff.
  std::vector<std::string> keys = {"a", "b", "ab", "b\x00"s, "zz", "\xff"s};

  uint64_t seed;
  explicit ModelRun(uint64_t s) : rng(s), seed(s) {}

  Table table(size_t i) const { return i == 0 ? db.ids : i == 1 ? db.tags : db.facets; }
  std::string fresh_value(size_t i) {
    uint64_t seq = next_seq++;
    if (i == 0) return u64be(seq);
    // Only 50 different created_at values, drawn at random, so new values land anywhere in the
    // list and not just at its end.
    return v10(static_cast<uint32_t>(rng() % 50), seq);
  }

  // Fills LMDB, which isn't written again afterwards. It therefore stays at commit 0, stored as
  // history[0], and everything later exists only in the layers.
  void preload() {
    Contents base;
    auto w = db.envs->begin_write();
    ASSERT_TRUE(w.ok());
    for (size_t i = 0; i < 3; ++i)
      for (auto& k : keys) {
        size_t n = i == 0 ? rng() % 2 : rng() % 6;
        // One key with enough values that its slots move into the map.
        if (i != 0 && k == "zz") n = 28 + rng() % 8;
        for (size_t j = 0; j < n; ++j) {
          std::string v = fresh_value(i);
          ASSERT_TRUE(w->put(table(i), k, v).ok());
          base[i][k].insert(v);
        }
      }
    ASSERT_TRUE(Txn::commit(std::move(*w)).ok());
    history.push_back(base);
  }

  // One write transaction: random writes, then a commit or a roll back.
  void transaction() {
    uint64_t c = committed.load() + 1;
    // Read without the mutex, because only this thread appends to history; the lock below is for
    // readers that run during the append. work collects the changes and is dropped on a roll back.
    Contents work = history.back();
    size_t ops = 1 + rng() % 8;
    for (size_t o = 0; o < ops; ++o) {
      size_t i = rng() % 3;
      const std::string& k = keys[rng() % keys.size()];
      auto& vals = work[i][k];
      bool del = !vals.empty() && rng() % 3 == 0;
      if (i == 0 && !vals.empty()) del = true;  // ids holds one value
      if (del) {
        auto it = vals.begin();
        std::advance(it, rng() % vals.size());
        mt.del(kCols[i], k, *it, c);
        vals.erase(it);
      } else {
        std::string v = fresh_value(i);
        mt.put(kCols[i], k, v, c);
        vals.insert(v);
      }
      // The transaction's own view sees its writes.
      if (rng() % 4 == 0) check(mt.pin(c), work, "writer");
    }
    // After a roll back committed is unchanged, so the next transaction uses the same commit
    // number again. Anything left over from this one would then show up as a wrong value.
    if (rng() % 4 == 0) {
      mt.roll_back();
      (void)mt.take_change_set();
      return;
    }
    EXPECT_FALSE(mt.take_change_set().empty());
    mt.clear_pending_commit();
    {
      std::lock_guard g(mu);
      history.push_back(std::move(work));
    }
    // Has to come last: a reader that loads c must find the layers published and history[c] in
    // place. history has c entries before the append, so the new one gets index c.
    committed.store(c);
  }

  Contents at(uint64_t c) {
    // Returns a copy made under the lock, because an append can move the vector's elements.
    std::lock_guard g(mu);
    return history[c];
  }

  void check(const MemtableView& view, const Contents& want, const char* who) {
    Txn txn = db.read();
    for (size_t i = 0; i < 3; ++i) {
      for (auto& k : keys) {
        auto it = want[i].find(k);
        // A key missing from the model and one with an empty set mean the same; the write
        // transactions leave such empty sets behind.
        std::set<std::string> w = it == want[i].end() ? std::set<std::string>{} : it->second;
        // Per thread: reader threads need the seed in their own trace.
        SCOPED_TRACE("seed " + std::to_string(seed) + " " + who + " commit " + std::to_string(view.commit) + " column " +
                     std::to_string(kCols[i]) + " key " + k);
        if (i == 0) {
          auto got = memtable_get(txn, &view, table(i), k);
          ASSERT_TRUE(got.ok());
          EXPECT_EQ(got->has_value(), !w.empty());
          if (!w.empty() && got->has_value()) {
            EXPECT_EQ(**got, *w.begin());
          }
          continue;
        }
        std::vector<std::string> asc(w.begin(), w.end()), desc(w.rbegin(), w.rend());
        ASSERT_EQ(scan(txn, &view, table(i), k), asc);
        ASSERT_EQ(scan(txn, &view, table(i), k, true), desc);
        auto n = count_values(txn, &view, table(i), k);
        ASSERT_TRUE(n.ok());
        EXPECT_EQ(*n, w.size());
      }
    }
  }

  // Value checks of the layers against what LMDB holds.
  void check_values(const MemtableView& view, const Contents& want) {
    Txn txn = db.read();
    for (size_t i = 1; i < 3; ++i)
      for (auto& k : keys) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " commit " + std::to_string(view.commit) + " key " + k);
        std::set<std::string> stored;
        for (auto& v : scan(txn, nullptr, table(i), k)) stored.insert(v);
        auto it = want[i].find(k);
        // Takes both stored and expected values, so that deleted ones, which are missing from the
        // expected set, are asked about too.
        std::set<std::string> all = stored;
        if (it != want[i].end()) all.insert(it->second.begin(), it->second.end());
        auto g = Memtable::read_lock_table(view, kCols[i]);
        for (auto& v : all) {
          bool present = it != want[i].end() && it->second.count(v);
          SlotState s = Memtable::find_value(view, g, g.size(), k, SlotValue::of(v));
          if (present && !stored.count(v)) {
            EXPECT_EQ(s, SlotState::present);
          }
          if (!present && stored.count(v)) {
            EXPECT_EQ(s, SlotState::deleted);
          }
          if (present) {
            EXPECT_NE(s, SlotState::deleted);
          }
          if (!present) {
            EXPECT_NE(s, SlotState::present);
          }
        }
      }
  }
};

TEST(MemtableModel, ReadsAgreeWithAnOrderedMap) {
  uint64_t seed = test::test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (rerun with KAVRO_SEED)");
  ModelRun run(seed);
  run.preload();
  // Views held across later steps, each with the commit it was pinned at.
  std::vector<MemtableView> held;
  const size_t steps = test::model_steps(300);
  for (size_t step = 0; step < steps && !::testing::Test::HasFailure(); ++step) {
    run.transaction();
    // Pushed only between transactions, when nothing is staged, and only while there are fewer
    // than four layers.
    if (run.rng() % 40 == 0 && run.mt.load_layers()->size() < 4) push_layer(run.mt);
    uint64_t c = run.committed.load();
    // Also pins commits long past, not just the newest. Views held over later transactions and
    // pushed layers must keep giving the contents of their own commit.
    if (run.rng() % 3 == 0) held.push_back(run.mt.pin(run.rng() % (c + 1)));
    if (held.size() > 6) held.erase(held.begin() + static_cast<long>(run.rng() % held.size()));
    for (auto& v : held) {
      // LMDB never changes in this test, so the expected answer depends on the view's commit
      // alone, however long the view has been held.
      Contents want = run.at(v.commit);
      run.check(v, want, "reader");
      run.check_values(v, want);
    }
  }
}

// Readers on other threads pin the newest commit and check it while the
// writer goes on; meant to run under ThreadSanitizer too.
TEST(MemtableModel, ConcurrentReadersAgreeWithAnOrderedMap) {
  uint64_t seed = test::test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (rerun with KAVRO_SEED)");
  ModelRun run(seed);
  run.preload();
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&] {
      while (!done.load()) {
        // The commit is loaded once and used for both the view and the expected contents. Loading
        // it again for the second could pick up a newer commit and compare two different states.
        uint64_t c = run.committed.load();
        // The layer list is taken before the read transaction begins.
        MemtableView v = run.mt.pin(c);
        run.check(v, run.at(c), "thread");
        std::this_thread::yield();
      }
    });
  for (int step = 0; step < 200 && !::testing::Test::HasFailure(); ++step) {
    run.transaction();
    // Steps 25, 75, 125 and 175 add a layer, so the readers also meet the layer list being
    // replaced.
    if (step % 50 == 25) push_layer(run.mt);
  }
  done = true;
  // Reached also after a failed check, since the loop above only stops and doesn't return. A
  // std::thread destroyed before it is joined would end the process, and the readers use run until
  // then.
  for (auto& t : readers) t.join();
}

}  // namespace
}  // namespace kavro
