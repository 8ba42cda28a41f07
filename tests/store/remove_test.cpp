// Taking events out of the store: unindexing, removal, relinking an older
// version and the forget phase that deletes unlinked records.
#include <gtest/gtest.h>
#include <algorithm>

#include <fstream>
#include <iterator>
#include <map>
#include <utility>

#include "deletion/pending/pending_deletion.h"
#include "deletion/pending/seq_set.h"
#include "headers/headers.h"
#include "store/expiry.h"
#include "store/index_entries.h"
#include "store/remove.h"
#include "store/versions.h"
#include "store/wot_rebuild.h"
#include "support/events.h"
#include "support/file_bytes.h"
#include "support/inserting_store.h"
#include "support/scratch_dir.h"
#include "support/store_access.h"
#include "support/store_invariants.h"
#include "support/test_store.h"

namespace kavro {
namespace {

// Built with an explicit length of 32 because a raw id can contain zero bytes, which would end a C
// string early. The result is the key format of the ids table.
std::string id_of(const Bytes& record) { return std::string(reinterpret_cast<const char*>(view_of(record).id()), 32); }

std::string pk(const Author& a) { return std::string(reinterpret_cast<const char*>(a.pk().data()), 32); }

class RemoveTest : public InsertingStoreTest {
 protected:
  // Runs the removal in a write transaction of its own. `if (r)` asks whether the call succeeded,
  // not whether it removed something, so a "nothing to remove" answer is committed too, while an
  // error leaves the transaction uncommitted. Callers unwrap twice: `must(remove(seq))` fails on
  // an error and then yields the bool.
  LmdbResult<bool> remove(uint64_t seq, bool consult = true) {
    auto w = write();
    auto r = store->remove_event(w, seq, consult);
    if (r) must(w.commit());
    return r;
  }
  // Counts through the transaction's memtable view, so values that have not been merged into LMDB
  // yet are included.
  uint64_t count(Table t, std::string_view key) {
    auto txn = must(store->begin_read());
    return must(count_values(txn, txn.memtable_view(), t, key));
  }

  // Every main table but those that only count or journal (meta, unlinked,
  // filed), with the memtable merged into LMDB first so that LMDB says it all.
  std::map<std::string, Rows> snapshot() {
    must(store->memtable().merge_all(*store->envs, store->tables));
    auto txn = must(store->begin_read());
    std::map<std::string, Rows> out;
    for (const TableSpec& spec : table_specs()) {
      // The events table is skipped as well: a removal leaves the record there and lists its seq
      // in unlinked until remove_records_turn deletes it, so a snapshot with events could not
      // return to its earlier state.
      if (spec.id == TableId::meta || spec.id == TableId::unlinked || spec.id == TableId::filed ||
          spec.id == TableId::events)
        continue;
      out[std::string(spec.name)] = rows(txn, store->tables.get(spec.id));
    }
    return out;
  }

  // With `seeded`, alice's share of the trust is injected as opening does.
  void enable_wot(bool seeded = false) {
    // Sets the parameters directly in the open store's settings. Without `seeded` no rebuild
    // follows, so the trust tables hold just what the test puts there, such as the node from
    // set_estimate.
    WotParams p;
    p.seeds = {alice.pk()};
    StoreTestAccess::settings(*store).wot = p;
    if (seeded) must(rebuild_wot(*store, store->settings().wot));
  }
  void set_estimate(const Author& a, int64_t estimate) {
    WotNode node;
    node.estimate = estimate;
    put_lmdb(store->tables.wot, pk(a), node.encode());
  }
};

// ---- Removing undoes inserting ----

TEST_F(RemoveTest, RemovingAnEventUndoesEveryEntryItsInsertWrote) {
  // Neighbours share index keys with the removed events, so the removal must
  // take out exactly its own values.
  stored(make_record(bob, 1, 1000, {{"t", "nostr"}, {"e", std::string(64, 'a')}}, "gm #nostr"));
  stored(make_record(bob, 30023, 1000, {{"d", "post"}}, "neighbour"));
  // Written before the first snapshot, so the node is part of the state to return to. It gives
  // carol the trust that her profile needs to enter the ranking in the third case.
  set_estimate(carol, 12345);

  struct Case {
    const char* name;
    Bytes record;
    bool wot = false;
  };
  // About 28 hours ahead, so the event has not expired when it is stored and its expiration has to
  // be indexed and then unindexed.
  const uint32_t later = unix_now() + 100000;
  std::vector<Case> cases = {
      {"a note with tags and hashtags",
       make_record(alice, 1, 2000, {{"t", "nostr"}, {"p", std::string(64, 'b')}, {"e", std::string(64, 'a')}},
                   "hello #nostr https://example.com/x.png")},
      {"an addressable event that expires",
       make_record(alice, 30023, 2000, {{"d", "post"}, {"expiration", std::to_string(later)}, {"t", "long"}})},
      {"a profile in the trust ranking", make_record(carol, 0, 2000, {}, R"({"name":"carol"})"), true},
      {"a deletion by id", make_record(alice, 5, 2000, {{"e", std::string(64, 'c')}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one store, so the trust setting of the profile case must not carry over into
    // the case after it.
    StoreTestAccess::settings(*store).wot.reset();
    if (c.wot) enable_wot();
    auto before = snapshot();
    uint64_t seq = stored(c.record);
    if (c.wot) {
      EXPECT_EQ(count(store->tables.ranked, kProfileRankKey), 1u) << "the case must reach the ranking";
    }
    // Guards the comparison below: if the insert left no trace in the snapshot, "same as before"
    // would hold even for a removal that did nothing.
    EXPECT_NE(snapshot(), before);
    EXPECT_TRUE(must(remove(seq)));
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(unlinked(seq));
    EXPECT_TRUE(store->writer_state().unlinked_pending());
    EXPECT_FALSE(get(store->tables.ids, id_of(c.record)));
    EXPECT_STORE_OK(store);
  }
}

TEST_F(RemoveTest, NothingToRemoveIsNotDone) {
  uint64_t gone = stored(make_record(alice, 1, 1000));
  ASSERT_TRUE(must(remove(gone)));
  uint64_t busy = stored(make_record(alice, 1, 1001, {{"t", "x"}}));
  store->guards().set_sweeping(std::make_shared<const SeqSet>(SeqSet{busy}));
  // Removing `gone` raised the flag. It is lowered here so that the loop can show that a removal
  // that does nothing leaves it down.
  StoreTestAccess::set_unlinked_pending(*store, false);
  auto before = snapshot();

  struct Case {
    const char* name;
    uint64_t seq;
    bool consult;
  };
  // Three different reasons for the answer false: no record under the seq, a record already
  // unlinked but not yet forgotten, and a live event whose seq is in the sweeping set. The last
  // one depends on `consult`; the same seq is removed further down once that is false.
  for (const Case& c : {Case{"never stored", 4242, true}, Case{"already removed", gone, true},
                        Case{"the deletion worker has it", busy, true}}) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(must(remove(c.seq, c.consult)));
    EXPECT_EQ(snapshot(), before);
    EXPECT_FALSE(store->writer_state().unlinked_pending());
  }
  EXPECT_FALSE(unlinked(busy));
  // Not asked to consult the worker's set: removed.
  EXPECT_TRUE(must(remove(busy, false)));
  EXPECT_TRUE(unlinked(busy));
  store->guards().set_sweeping(nullptr);
  EXPECT_STORE_OK(store);
}

TEST_F(RemoveTest, ADamagedRecordFailsTheRemovalWithoutTouchingAnything) {
  // Too short for a record's fixed part.
  put_lmdb(store->tables.events, seq_key(7), "not a record");
  StoreTestAccess::set_unlinked_pending(*store, false);
  auto w = write();
  auto removed = store->remove_event(w, 7, true);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().code, MDB_CORRUPTED);
  auto replaced = unindex_replaced(w, 7);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().code, MDB_CORRUPTED);
  // Read through the still open transaction, where even an uncommitted write of the two failed
  // calls would show. A damaged record must not be listed for forgetting.
  EXPECT_FALSE(must(w.txn().get(store->tables.unlinked, seq_key(7))));
  EXPECT_FALSE(store->writer_state().unlinked_pending());
}

TEST_F(RemoveTest, TheLastValueOfATagsKeyTakesItsHllRegistersWithIt) {
  Bytes one = make_record(alice, 1, 1000, {{"t", "popular"}});
  uint64_t a = stored(one);
  uint64_t b = stored(make_record(bob, 1, 1001, {{"t", "popular"}}));
  // The same tag on another kind is another tags key.
  stored(make_record(bob, 7, 1002, {{"t", "popular"}}));
  std::vector<std::string> keys;
  // The key is taken from the indexing code itself rather than built by hand, so the test follows
  // the real key layout.
  for (const IndexEntry& e : index_entries(*store, view_of(one)))
    if (e.table == store->tables.tags) keys.push_back(e.key);
  ASSERT_EQ(keys.size(), 1u);
  const std::string& key = keys[0];
  std::string other_key = key;
  // A tags key ends with the kind, so replacing the last byte 1 with 7 turns the key of the kind 1
  // notes into that of bob's kind 7 event. The count of 1 at the end of the test confirms that
  // such a key exists.
  other_key.back() = 7;
  const std::string registers(256, '\x03');
  put_lmdb(store->tables.hll, key, registers);
  // Registers under the neighbouring key show that the cleanup goes by the exact key and not by
  // the tag alone.
  put_lmdb(store->tables.hll, other_key, registers);

  ASSERT_TRUE(must(remove(a)));
  EXPECT_EQ(get(store->tables.hll, key), registers) << "b still carries the tag";
  ASSERT_TRUE(must(remove(b)));
  EXPECT_FALSE(get(store->tables.hll, key));
  EXPECT_EQ(get(store->tables.hll, other_key), registers);
  EXPECT_EQ(count(store->tables.tags, other_key), 1u);
  EXPECT_STORE_OK(store);
}

TEST_F(RemoveTest, OnlyTheCurrentContactListMovesTheWebOfTrust) {
  // Seeded, so alice has a share to pass on; without it her contact lists would have nothing to
  // move and the comparisons below would prove little.
  enable_wot(true);
  uint64_t v1 = stored(make_record(alice, 3, 1000, {{"p", bob.hex()}}));
  uint64_t v2 = stored(make_record(alice, 3, 2000, {{"p", carol.hex()}}));
  // Kept as history: its record stays, its entries went with the replacement.
  EXPECT_TRUE(has_record(v1));
  EXPECT_FALSE(unlinked(v1));
  // Both the trust nodes and the queue are compared, since a change could be waiting in the queue
  // without having reached a node.
  auto wot_of = [&] { return std::make_pair(table(store->tables.wot), table(store->tables.wot_queue)); };
  auto before = wot_of();

  auto w = write();
  // Unindexing v1 again must succeed, as its record is still there, yet leave the trust tables
  // alone: v2 is the list that counts now.
  EXPECT_TRUE(must(unindex_replaced(w, v1)));
  must(w.commit());
  EXPECT_EQ(wot_of(), before);
  // The key is the author's 32 bytes, kind 3 as two big-endian bytes, and a zero byte. The length
  // 3 is required, because the literal starts with a zero byte and would otherwise give an empty
  // string. The address must still point to v2, not lose its entry to the unindexing of v1.
  EXPECT_EQ(get(store->tables.replaceable, std::string(pk(alice)) + std::string("\x00\x03\x00", 3)), u64be(v2));

  // Removing the current list takes back what it passed on.
  ASSERT_TRUE(must(remove(v2)));
  EXPECT_NE(wot_of(), before);
  EXPECT_STORE_OK(store);
}

// ---- delete_value ----

TEST_F(RemoveTest, DeleteValueDeletesOnlyWhatTheTransactionSees) {
  const Tables& t = store->tables;
  const std::string key = kind_key(1);
  // Three values for the same kinds key: one put in LMDB, one put in the memtable, and one stored
  // nowhere. delete_value has to tell them apart by value, since the key alone matches all three.
  const std::string in_lmdb = IndexValue{10, 1}.encode(), in_layer = IndexValue{20, 2}.encode(),
                    absent = IndexValue{30, 3}.encode(), id(32, 'i');
  put_lmdb(t.kinds, key, in_lmdb);
  put_lmdb(t.history, "addr", in_lmdb);
  {
    auto w = write();
    const MemtableView* view = w.txn().memtable_view();
    // Puts the value into the memtable alone, under this transaction's commit number, so that the
    // later transaction finds it in a layer and not in LMDB. column_of is dereferenced unchecked,
    // so this works just for tables that have a column; history, which has none, is filled through
    // LMDB above.
    store->memtable().put(*view->column_of(t.kinds), key, in_layer, w.commit_number());
    store->memtable().put(*view->column_of(t.ids), id, u64be(5), w.commit_number());
    must(w.commit());
  }

  struct Case {
    const char* name;
    Table table;
    std::string key, value;
    bool done;
  };
  // The order matters. Each "again" case must follow the deletion it repeats, and the wrong seq 6
  // is tried while the id still maps to 5, which shows that the value is compared and not just the
  // key.
  const std::vector<Case> cases = {
      {"an LMDB value", t.kinds, key, in_lmdb, true},
      {"the same value again", t.kinds, key, in_lmdb, false},
      {"a value in a layer", t.kinds, key, in_layer, true},
      {"a value nobody holds", t.kinds, key, absent, false},
      {"the prefix of a stored value", t.kinds, key, in_lmdb.substr(0, 9), false},
      {"another seq under an id", t.ids, id, u64be(6), false},
      {"the seq under an id", t.ids, id, u64be(5), true},
      {"that seq again", t.ids, id, u64be(5), false},
      {"a table without a column", t.history, "addr", in_lmdb, true},
      {"and again", t.history, "addr", in_lmdb, false},
  };
  // All in one transaction: each case sees the deletions before it.
  auto w = write();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(must(delete_value(*store, w, c.table, c.key, c.value)), c.done);
  }
  must(w.commit());
  // The LMDB value and the layer value are both gone for a new reader after the commit, not just
  // inside the transaction that deleted them.
  EXPECT_EQ(count(t.kinds, key), 0u);
  EXPECT_FALSE(get(t.ids, id));
}

// ---- relinking ----

class RelinkTest : public RemoveTest {
 protected:
  // The address comes from the author, the kind and the d tag, so the created_at of 1 plays no
  // part and each record from version() shares this address.
  std::string address() {
    return *Record::replaceable_address(view_of(make_record(alice, 30023, 1, {{"d", "post"}})));
  }
  // `extra` lets two versions have the same created_at and content but different tags, and so
  // different ids, which the tie case needs.
  Bytes version(uint32_t created_at, TagList extra = {}) {
    TagList tags{{"d", "post"}};
    for (auto& t : extra) tags.push_back(t);
    return make_record(alice, 30023, created_at, tags, "v" + std::to_string(created_at));
  }
  // What the deletion worker does with the current version, then the relink.
  std::vector<uint64_t> delete_current_and_relink(uint32_t now = unix_now()) {
    // Removal and relink share one transaction, so the relink sees the address without its current
    // version, and a reader sees both changes together or neither.
    auto w = write();
    auto current = must(current_version_of(*store, w.txn(), address()));
    EXPECT_TRUE(current.has_value());
    std::vector<uint64_t> removed;
    if (current) {
      EXPECT_TRUE(must(store->remove_event(w, *current, true)));
    }
    // `removed` collects the seqs of older versions that the relink itself takes out. The seq of
    // the current version, removed just above, is not among them.
    must(relink_previous(w, address(), now, removed));
    must(w.commit());
    return removed;
  }
  std::optional<uint64_t> current() {
    auto v = get(store->tables.replaceable, address());
    return v ? read_u64be(*v) : std::nullopt;
  }
  std::optional<uint64_t> seq_of(const Bytes& rec) {
    auto v = get(store->tables.ids, id_of(rec));
    return v ? read_u64be(*v) : std::nullopt;
  }
};

TEST_F(RelinkTest, TheNewestLiveOlderVersionComesBackUnderANewSeq) {
  const uint32_t now = unix_now();
  Bytes oldest = version(100);
  // Equal created_at: the lower id wins.
  Bytes tie_a = version(200, {{"x", "a"}}), tie_b = version(200, {{"x", "b"}});
  // The strings compare as unsigned bytes, so after the swap tie_a has the lower id whatever the
  // hashes came out as.
  if (id_of(tie_b) < id_of(tie_a)) std::swap(tie_a, tie_b);
  Bytes expired = version(300, {{"expiration", std::to_string(now - 10)}});
  Bytes newest = version(400);
  // tie_b goes in before tie_a so that each version replaces the one before it: 100, then 200 with
  // the higher id, then 200 with the lower id.
  for (const Bytes* r : {&oldest, &tie_b, &tie_a}) stored(*r);
  // Stored as of now - 20, when it still had 10 seconds to live; by `now` it has been expired for
  // 10 seconds.
  stored(expired, now - 20);
  stored(newest);
  const uint64_t old_seq = *seq_of(tie_a);

  // With 400 removed, 300 is passed over as expired, and of the two at 200 tie_a has the lower id.
  // It is indexed again under a new seq and its old seq is unlinked, so `removed` holds that one
  // seq. The expired version is not reported.
  std::vector<uint64_t> removed = delete_current_and_relink(now);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0], old_seq);
  ASSERT_TRUE(current());
  EXPECT_GT(*current(), old_seq);
  EXPECT_EQ(seq_of(tie_a), current());
  EXPECT_TRUE(unlinked(old_seq));
  EXPECT_FALSE(seq_of(newest));
  // Current again: indexed under its kind.
  EXPECT_EQ(count(store->tables.kinds, kind_key(30023)), 1u);
  EXPECT_STORE_OK(store);
}

TEST_F(RelinkTest, NothingComesBackWhenEveryOlderVersionIsGoneOrHidden) {
  const uint32_t now = unix_now();
  struct Case {
    const char* name;
    bool hide;
  };
  for (const Case& c : {Case{"every older version expired", false}, Case{"hidden by a queued deletion", true}}) {
    SCOPED_TRACE(c.name);
    // Each case gets its own store and directory, so no history carries over. The store is closed
    // at the end of the loop body, while `d` still exists.
    ScratchDir d;
    store = open_test_store(d.path());
    // The expiring version is stored as of now - 50, 45 seconds before its end, because it must
    // get into the store before it can be found expired.
    uint64_t older = c.hide ? stored(version(100))
                            : stored(version(100, {{"expiration", std::to_string(now - 5)}}), now - 50);
    stored(version(200));
    if (c.hide) {
      auto spec = std::make_shared<const Spec>(Spec{1, older + 100, SeqsTarget{SeqSet{older}}});
      // The matcher hides the older version while its record and entries are still in the store,
      // as when a deletion is queued but not carried out.
      store->deletions().set_matcher(PendingMatcher::build({spec}));
    }
    std::vector<uint64_t> removed = delete_current_and_relink(now);
    // A version that is expired or hidden is passed over, not removed: nothing is reported and the
    // record stays where it is.
    EXPECT_TRUE(removed.empty());
    EXPECT_FALSE(current());
    EXPECT_FALSE(unlinked(older));
    EXPECT_TRUE(has_record(older));
    store->deletions().set_matcher(PendingMatcher::empty());
    store.reset();
  }
}

TEST_F(RelinkTest, AnOlderVersionADeletionCoversDoesNotComeBack) {
  Bytes older = version(100);
  uint64_t older_seq = stored(older);
  // Deletes the address up to 150: the older version, not the newer one.
  stored(make_record(alice, 5, 150, {{"a", "30023:" + alice.hex() + ":post"}}));
  // Created after 150, so the stored deletion does not cover it and it becomes the current
  // version, which the helper then removes.
  stored(version(200));

  std::vector<uint64_t> removed = delete_current_and_relink();
  // Unlike an expired or hidden version, one covered by a stored deletion is taken out by the
  // relink itself. Its seq is therefore reported although no version comes back.
  EXPECT_EQ(removed, std::vector<uint64_t>{older_seq});
  EXPECT_FALSE(current());
  EXPECT_FALSE(seq_of(older));
  EXPECT_TRUE(unlinked(older_seq));
  EXPECT_EQ(count(store->tables.kinds, kind_key(30023)), 0u);
  EXPECT_STORE_OK(store);
}

// ---- the forget phase ----

TEST_F(RemoveTest, ForgettingDeletesTwentyFiveThousandRecordsInThreeTransactions) {
  {
    auto w = write();
    for (uint64_t seq = 1; seq <= 25000; ++seq) {
      // The value is no valid record. That is enough here, because the forget phase deletes by seq
      // and these records are not unindexed.
      must(w.txn().put(store->tables.events, seq_key(seq), "record", 0));
      must(w.txn().put(store->tables.unlinked, seq_key(seq), "", 0));
    }
    must(w.commit());
  }
  // A record that isn't listed stays.
  put_lmdb(store->tables.events, seq_key(30000), "kept");

  // The pending flag, not the contents of the unlinked table, decides whether a turn does any
  // work. The rows above were written around remove_event, so the flag has to be set by hand.
  StoreTestAccess::set_unlinked_pending(*store, false);
  EXPECT_EQ(must(remove_records_turn(*store)), 0u) << "nothing is done while no removal is pending";
  EXPECT_EQ(table(store->tables.unlinked).size(), 25000u);

  StoreTestAccess::set_unlinked_pending(*store, true);
  // The commit counter runs on from earlier work, so the test compares the difference.
  const uint64_t commits = commit_seconds().count.load();
  EXPECT_EQ(must(remove_records_turn(*store)), 25000u);
  // The work is split so that no single transaction holds everything. If each transaction but the
  // last is full, three commits for 25000 records mean a batch of 8334 to 12499: 12500 would need
  // two, 8333 four.
  EXPECT_EQ(commit_seconds().count.load() - commits, 3u);
  EXPECT_FALSE(store->writer_state().unlinked_pending());
  EXPECT_TRUE(table(store->tables.unlinked).empty());
  EXPECT_EQ(table(store->tables.events), (Rows{{seq_key(30000), "kept"}}));
}

TEST_F(RemoveTest, ForgettingClearsOnlyHeadersInsideTheFile) {
  auto opened = must(open_headers(*store->envs, store->tables, dir.path().string(), true));
  ASSERT_TRUE(opened);
  // Attached before the events are stored, so that their inserts write headers; the read of
  // `removed` below checks that one is there to clear.
  StoreTestAccess::set_headers(*store, opened->file);
  const uint64_t size = store->side_files().headers()->size();
  // size / kHeaderSize is the number of slots and so the first index outside the file; 10 more
  // lies clearly beyond the end.
  const uint64_t past = size / kHeaderSize + 10;
  auto read_file = [&] { return test::read_bytes(dir.path() / "headers"); };

  uint64_t removed = stored(make_record(alice, 1, 1000));
  uint64_t kept = stored(make_record(bob, 1, 1000));
  ASSERT_TRUE(store->side_files().headers()->read(removed));
  // This removal also raises the pending flag, without which the turn below would do nothing; the
  // two rows written by hand next do not raise it.
  ASSERT_TRUE(must(remove(removed)));
  {
    auto w = write();
    // Neither seq has an event header to clear: slot 0 holds the file's tie to the database, and
    // `past` has no slot at all.
    for (uint64_t seq : {uint64_t{0}, past}) {
      must(w.txn().put(store->tables.events, seq_key(seq), "record", 0));
      must(w.txn().put(store->tables.unlinked, seq_key(seq), "", 0));
    }
    must(w.commit());
  }
  must(store->side_files().headers()->flush());
  std::string before = read_file();

  // All three records are forgotten, including the two for which no header may be cleared.
  EXPECT_EQ(must(remove_records_turn(*store)), 3u);
  must(store->side_files().headers()->flush());
  EXPECT_FALSE(store->side_files().headers()->read(removed));
  EXPECT_TRUE(store->side_files().headers()->read(kept));
  // Clearing a slot past the end must not make the file grow.
  EXPECT_EQ(store->side_files().headers()->size(), size);
  std::string after = read_file();
  // Has to hold before the comparison: std::mismatch with three iterators reads as many bytes from
  // `before` as `after` has.
  ASSERT_EQ(after.size(), before.size());
  // Only the removed event's slot changed; slot 0 still ties the file to the
  // database. The file holds about a million slots: compared whole, with the
  // removed one put back.
  after.replace(removed * kHeaderSize, kHeaderSize, before, removed * kHeaderSize, kHeaderSize);
  // The offset of the first differing byte, or after.size() if there is none. Divided by
  // kHeaderSize it names the slot, which spares a failure message with the whole file in it.
  const size_t differs = std::mismatch(after.begin(), after.end(), before.begin()).first - after.begin();
  EXPECT_EQ(differs, after.size()) << "slot " << differs / kHeaderSize;
  EXPECT_EQ(table(store->tables.events).size(), 1u);
  EXPECT_TRUE(table(store->tables.unlinked).empty());
  EXPECT_STORE_OK(store);
}

}  // namespace
}  // namespace kavro
