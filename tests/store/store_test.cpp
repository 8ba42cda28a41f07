// The store's transactions and commit numbers, and the shared reads of stored
// records: live records, current versions and reads through the memtable.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <map>
#include <thread>

#include "base/fail_point.h"
#include "base/text.h"
#include "deletion/pending/pending_deletion.h"
#include "event/event.h"
#include "json/json.h"
#include "key/key.h"
#include "lmdb/records_writer.h"
#include "record/tag_value.h"
#include "store/store.h"
#include "support/events.h"
#include "support/scratch_dir.h"
#include "support/store_access.h"
#include "support/store_invariants.h"
#include "support/test_store.h"

namespace kavro {
namespace {

constexpr uint8_t kIds = 0;

// ---- helpers ----

std::string seq_key(uint64_t seq) { return std::string(key_view(native_key(seq))); }

// Every entry of a table, in key order (one entry per duplicate).
std::vector<std::pair<std::string, std::string>> dump(Txn& txn, Table t) {
  std::vector<std::pair<std::string, std::string>> out;
  auto c = must(txn.open_cursor(t));
  for (auto r = must(c.first()); r; r = must(c.next())) out.emplace_back(std::string(r->key), std::string(r->value));
  return out;
}

// Writes raw LMDB entries without the store's commit.
void lmdb_put(Store& s, Table t, std::string_view key, std::string_view value) {
  Txn txn = must(s.envs->begin_write());
  ASSERT_TRUE(must(txn.put(t, key, value)));
  ASSERT_TRUE(Txn::commit(std::move(txn)));
}

std::optional<std::string> read_mem(Txn& txn, Table t, std::string_view key) {
  StoredValue v = must(get_with_memtable(txn, t, key));
  if (!v) return std::nullopt;
  return std::string(v.view());
}

uint64_t view_commit(const Txn& txn) { return txn.memtable_view()->commit; }

void push_layer(Memtable& mt) {
  auto list = std::make_shared<LayerList>(*mt.load_layers());
  list->insert(list->begin(), std::make_shared<Layer>());
  mt.publish_layers(std::move(list));
}

uint64_t slot_count(const Memtable& mt) {
  uint64_t n = 0;
  for (const auto& l : *mt.load_layers()) n += l->slot_count.load();
  return n;
}

// The change-set record of one put, as the memtable writes it.
std::string put_record(uint8_t col, std::string_view key, std::string_view value) {
  std::string r;
  r += static_cast<char>(col);
  r += '\0';
  r += static_cast<char>(key.size() & 0xFF);
  r += static_cast<char>(key.size() >> 8);
  r.append(key);
  r += static_cast<char>(value.size());
  r.append(value);
  return r;
}

std::string id_key(int n) { return std::string(31, 'k') + static_cast<char>(n); }

// Fails the named point with `code` while alive.
class FailAt {
 public:
  FailAt(const char* where, int code) {
    where_ = where;
    code_ = code;
    fail_point_hook().store(&hook);
  }
  ~FailAt() { fail_point_hook().store(nullptr); }

 private:
  static int hook(const char* w) { return std::string_view(w) == where_ ? code_ : 0; }
  static inline const char* where_ = nullptr;
  static inline int code_ = 0;
};

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { store = open_test_store(dir.path()); }
  void reopen() {
    store.reset();
    store = open_test_store(dir.path());
  }
  ScratchDir dir;
  std::shared_ptr<Store> store;
};

// ---- commit numbers ----

TEST_F(StoreTest, FreshStoreReadsCommitZeroAndFirstWriteFilesCommitOne) {
  std::optional<Txn> before = must(store->begin_read());
  EXPECT_EQ(view_commit(*before), 0u);
  {
    WriteTxn w = must(store->begin_write());
    ASSERT_EQ(w.commit_number(), 1u);
    EXPECT_EQ(w.txn().memtable_view()->commit, 1u);
    store->memtable().put(kIds, id_key(1), u64be(7), w.commit_number());
    // The writer sees its own change before committing.
    EXPECT_EQ(read_mem(w.txn(), store->tables.ids, id_key(1)), u64be(7));
    ASSERT_TRUE(w.commit());
  }
  EXPECT_EQ(store->memtable().pending_commit(), 0u);

  {
    Txn after = must(store->begin_read());
    EXPECT_EQ(view_commit(after), 1u);
    EXPECT_EQ(read_mem(after, store->tables.ids, id_key(1)), u64be(7));
    EXPECT_EQ(read_mem(*before, store->tables.ids, id_key(1)), std::nullopt);
    EXPECT_EQ(must(after.get(store->tables.meta, meta_key::commit)), u64be(1));
    using Entries = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(dump(after, store->tables.filed), (Entries{{seq_key(1), put_record(kIds, id_key(1), u64be(7))}}));
  }

  // The filed change set brings the value back after a restart.
  before.reset();
  reopen();
  Txn again = must(store->begin_read());
  EXPECT_EQ(read_mem(again, store->tables.ids, id_key(1)), u64be(7));
}

TEST_F(StoreTest, CommitThatFilesNothingKeepsTheNumber) {
  {
    WriteTxn w = must(store->begin_write());
    ASSERT_TRUE(must(w.txn().put(store->tables.hll, "h", "x")));
    ASSERT_TRUE(w.commit());
  }
  {
    Txn r = must(store->begin_read());
    EXPECT_EQ(must(r.get(store->tables.meta, meta_key::commit)), std::nullopt);
    EXPECT_EQ(must(r.get(store->tables.hll, "h")), "x");
  }
  {
    WriteTxn w = must(store->begin_write());
    EXPECT_EQ(w.commit_number(), 1u);
    store->memtable().put(kIds, id_key(1), u64be(1), w.commit_number());
    ASSERT_TRUE(w.commit());
  }
  {
    WriteTxn w = must(store->begin_write());
    EXPECT_EQ(w.commit_number(), 2u);
    ASSERT_TRUE(w.commit());  // nothing at all
  }
  WriteTxn w = must(store->begin_write());
  EXPECT_EQ(w.commit_number(), 2u);
  Txn r = must(store->begin_read());
  EXPECT_EQ(must(r.get(store->tables.meta, meta_key::commit)), u64be(1));
  EXPECT_EQ(dump(r, store->tables.filed).size(), 1u);
}

// Change sets are appended under their growing commit numbers; one found
// already under the number (or a stray set past it) must not keep the commit's
// own set from being filed, or a restart would replay the wrong changes.
TEST_F(StoreTest, CommitFilesItsChangesOverAStraySetUnderItsNumber) {
  using Entries = std::vector<std::pair<std::string, std::string>>;
  for (uint64_t stray_past : {uint64_t{0}, uint64_t{5}}) {
    SCOPED_TRACE("stray set " + std::to_string(stray_past) + " past the commit");
    uint64_t c = 0;
    {
      WriteTxn w = must(store->begin_write());
      c = w.commit_number();
      ASSERT_TRUE(must(w.txn().put(store->tables.filed, seq_key(c + stray_past), "stray")));
      store->memtable().put(kIds, id_key(static_cast<int>(c)), u64be(c), c);
      ASSERT_TRUE(w.commit());
    }
    {
      Txn r = must(store->begin_read());
      EXPECT_EQ(must(r.get(store->tables.filed, seq_key(c))), put_record(kIds, id_key(static_cast<int>(c)), u64be(c)));
    }
    if (stray_past != 0) {
      WriteTxn w = must(store->begin_write());
      ASSERT_TRUE(must(w.txn().del(store->tables.filed, seq_key(c + stray_past))));
      ASSERT_TRUE(w.commit());
    }
  }
  reopen();
  Txn r = must(store->begin_read());
  EXPECT_EQ(dump(r, store->tables.filed), (Entries{{seq_key(1), put_record(kIds, id_key(1), u64be(1))},
                                                   {seq_key(2), put_record(kIds, id_key(2), u64be(2))}}));
  EXPECT_EQ(read_mem(r, store->tables.ids, id_key(1)), u64be(1));
  EXPECT_EQ(read_mem(r, store->tables.ids, id_key(2)), u64be(2));
}

TEST_F(StoreTest, CommitOfAnotherLengthReadsAsAbsent) {
  for (std::string stored : {std::string(), std::string(7, '\x01'), std::string(9, '\x01')}) {
    SCOPED_TRACE(stored.size());
    lmdb_put(*store, store->tables.meta, meta_key::commit, stored);
    Txn r = must(store->begin_read());
    EXPECT_EQ(view_commit(r), 0u);
    WriteTxn w = must(store->begin_write());
    EXPECT_EQ(w.commit_number(), 1u);
    WriteTxn b = std::move(w);  // one writer; the moved-from one must not abort anything
    b.abort();
    WriteTxn bw = must(store->begin_batch_txn());
    EXPECT_EQ(bw.commit_number(), 1u);
  }
  lmdb_put(*store, store->tables.meta, meta_key::commit, u64be(41));
  EXPECT_EQ(view_commit(must(store->begin_read())), 41u);
  EXPECT_EQ(must(store->begin_write()).commit_number(), 42u);
}

// The memtable's and the tables' state, compared before and after a
// transaction that must leave no trace.
struct Snapshot {
  std::map<std::string, std::optional<std::string>> reads;
  std::vector<std::pair<std::string, std::string>> filed, meta;
  uint64_t slots = 0;
  bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(Store& s, const std::vector<std::string>& keys) {
  Snapshot out;
  Txn r = must(s.begin_read());
  for (const auto& k : keys) out.reads[k] = read_mem(r, s.tables.ids, k);
  out.filed = dump(r, s.tables.filed);
  out.meta = dump(r, s.tables.meta);
  out.slots = slot_count(s.memtable());
  EXPECT_EQ(s.memtable().pending_commit(), 0u);
  return out;
}

TEST_F(StoreTest, DroppingAnUncommittedWriteLeavesNoTrace) {
  const std::vector<std::string> keys = {id_key(1), id_key(2), id_key(3)};
  {
    WriteTxn w = must(store->begin_write());
    store->memtable().put(kIds, id_key(1), u64be(1), 1);
    store->memtable().put(kIds, id_key(2), u64be(2), 1);
    ASSERT_TRUE(w.commit());
  }
  const Snapshot before = snapshot(*store, keys);
  for (bool batch : {false, true}) {
    SCOPED_TRACE(batch);
    {
      WriteTxn w = must(batch ? store->begin_batch_txn() : store->begin_write());
      ASSERT_EQ(w.commit_number(), 2u);
      store->memtable().del(kIds, id_key(1), u64be(1), 2);
      store->memtable().put(kIds, id_key(3), u64be(3), 2);
      ASSERT_TRUE(must(w.txn().put(store->tables.meta, "other", "x")));
      ASSERT_TRUE(must(w.txn().put(store->tables.events, seq_key(9), "rec")));
    }
    EXPECT_EQ(snapshot(*store, keys), before);
    Txn r = must(store->begin_read());
    EXPECT_EQ(must(r.get(store->tables.events, seq_key(9))), std::nullopt);
  }
  // The next commit files its own changes alone, under the same number.
  {
    WriteTxn w = must(store->begin_write());
    ASSERT_EQ(w.commit_number(), 2u);
    store->memtable().put(kIds, id_key(4), u64be(4), 2);
    ASSERT_TRUE(w.commit());
  }
  Txn r = must(store->begin_read());
  EXPECT_EQ(must(r.get(store->tables.filed, seq_key(2))), put_record(kIds, id_key(4), u64be(4)));
}

std::string big_key(int i) { return std::string(24, 'k') + u64be(i); }

TEST(StoreCommit, FailingFiledPutRollsTheMemtableBack) {
  ScratchDir dir;
  // A change set larger than the whole map cannot be filed.
  auto store = open_test_store(dir.path(), uint64_t{1} << 20);
  const Snapshot before = snapshot(*store, {id_key(1)});
  {
    WriteTxn w = must(store->begin_write());
    for (int i = 0; i < 40000; ++i) store->memtable().put(kIds, big_key(i), u64be(i), 1);
    LmdbStatus st = w.commit();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code, MDB_MAP_FULL);
  }
  EXPECT_EQ(snapshot(*store, {id_key(1)}), before);
  {
    Txn r = must(store->begin_read());
    EXPECT_EQ(read_mem(r, store->tables.ids, big_key(0)), std::nullopt);
  }
  WriteTxn w = must(store->begin_write());
  EXPECT_EQ(w.commit_number(), 1u);
  store->memtable().put(kIds, id_key(1), u64be(1), 1);
  ASSERT_TRUE(w.commit());
  Txn r = must(store->begin_read());
  EXPECT_EQ(must(r.get(store->tables.filed, seq_key(1))), put_record(kIds, id_key(1), u64be(1)));
}

TEST_F(StoreTest, FailingLmdbCommitRollsTheMemtableBack) {
  {
    WriteTxn w = must(store->begin_write());
    store->memtable().put(kIds, id_key(1), u64be(1), 1);
    ASSERT_TRUE(w.commit());
  }
  const std::vector<std::string> keys = {id_key(1), id_key(2)};
  const Snapshot before = snapshot(*store, keys);
  for (bool batch : {false, true}) {
    SCOPED_TRACE(batch);
    {
      FailAt fail("txn.before_main_commit", MDB_PANIC);
      WriteTxn w = must(batch ? store->begin_batch_txn() : store->begin_write());
      store->memtable().del(kIds, id_key(1), u64be(1), w.commit_number());
      store->memtable().put(kIds, id_key(2), u64be(2), w.commit_number());
      LmdbStatus st = w.commit();
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().code, MDB_PANIC);
    }
    EXPECT_EQ(snapshot(*store, keys), before);
  }
}

// Without the filed table the commit number still advances with every commit
// that changes the memtable: else readers would not see the commit's slots,
// and a failed later commit under the same number would roll them back.
TEST_F(StoreTest, WithoutFiledTheCommitNumberStillAdvances) {
  Tables without_filed = store->tables;
  without_filed.has_filed = false;
  store = std::make_shared<Store>(store->envs, without_filed, store->events_env);
  {
    WriteTxn w = must(store->begin_write());
    store->memtable().put(kIds, id_key(1), u64be(1), w.commit_number());
    ASSERT_TRUE(w.commit());
  }
  {
    Txn r = must(store->begin_read());
    EXPECT_EQ(view_commit(r), 1u);
    EXPECT_EQ(read_mem(r, store->tables.ids, id_key(1)), u64be(1));
    EXPECT_TRUE(dump(r, store->tables.filed).empty());
  }
  {
    FailAt fail("txn.before_main_commit", MDB_PANIC);
    WriteTxn w = must(store->begin_write());
    EXPECT_EQ(w.commit_number(), 2u);
    store->memtable().put(kIds, id_key(2), u64be(2), w.commit_number());
    ASSERT_FALSE(w.commit());
  }
  Txn r = must(store->begin_read());
  EXPECT_EQ(read_mem(r, store->tables.ids, id_key(1)), u64be(1));
  EXPECT_EQ(read_mem(r, store->tables.ids, id_key(2)), std::nullopt);
}

TEST_F(StoreTest, BatchRecordsGoThroughTheRecordsWriter) {
  Author a;
  const std::string rec1 = make_record(a, 1, 1000), rec2 = make_record(a, 1, 1001);
  {
    WriteTxn w = must(store->begin_batch_txn());
    ASSERT_TRUE(StoreTestAccess::has_records_writer(*store));
    EXPECT_TRUE(w.txn().defers(store->events_env));
    ASSERT_TRUE(must(w.txn().put(store->tables.events, seq_key(1), rec1, MDB_APPEND)));
    ASSERT_TRUE(must(w.txn().put(store->tables.events, seq_key(2), rec2, MDB_APPEND)));
    ASSERT_TRUE(must(w.txn().del(store->tables.events, seq_key(2))));
    store->memtable().put(kIds, std::string(reinterpret_cast<const char*>(view_of(rec1).id()), 32), u64be(1),
                        w.commit_number());
    // Read back from the batch's own deferred writes.
    EXPECT_EQ(must(record_by_seq(store->tables, w.txn(), 1)), rec1);
    EXPECT_EQ(must(record_by_seq(store->tables, w.txn(), 2)), std::nullopt);
    ASSERT_TRUE(w.commit());
  }
  Txn r = must(store->begin_read());
  EXPECT_EQ(must(record_by_seq(store->tables, r, 1)), rec1);
  EXPECT_EQ(must(record_by_seq(store->tables, r, 2)), std::nullopt);
  EXPECT_EQ(read_mem(r, store->tables.ids, std::string(reinterpret_cast<const char*>(view_of(rec1).id()), 32)),
            u64be(1));
}

TEST(StoreBatch, EventsInMainWriteRecordsDirectly) {
  ScratchDir dir;
  auto envs = must(Environments::open(dir.path().string(), kTestMapSize));
  Tables tables = must(open_tables(*envs, 0));
  Store store(envs, tables, 0);
  {
    WriteTxn w = must(store.begin_batch_txn());
    EXPECT_FALSE(StoreTestAccess::has_records_writer(store));
    EXPECT_FALSE(w.txn().defers(0));
    ASSERT_TRUE(must(w.txn().put(tables.events, seq_key(1), "rec", MDB_APPEND)));
    ASSERT_TRUE(w.commit());
  }
  Txn r = must(store.begin_read());
  EXPECT_EQ(must(record_by_seq(tables, r, 1)), "rec");
}

// ---- records of transactions whose "main" never committed ----

// "bodies" commits before "main", and the records writer also commits on its
// own once a batch's records pass 64 KiB: a transaction that never commits
// "main" may leave records behind under seqs that no later transaction
// hands out again. The next stored event takes them away, and so opening
// finds nothing left to drop below meta "next_seq".
TEST(StoreFailedWrite, RecordsOfAFailedTransactionGoWithTheNextStoredEvent) {
  struct Case {
    const char* name;
    bool batch;         // records through the records writer
    bool early_commit;  // it committed some of them on its own first
    bool dropped;       // dropped uncommitted; else main's commit fails
  };
  const Case cases[] = {
      {"main's commit fails, records in the transaction", false, false, false},
      {"main's commit fails, records through the records writer", true, false, false},
      {"the records writer commits on its own, then main's commit fails", true, true, false},
      {"the records writer commits on its own, then the batch is dropped", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string db = dir.path().string();
    auto store = must(Store::open(db, kTestMapSize, {}, Store::OpenMode::writable));
    Author a;
    uint32_t clock = 1'700'000'000;
    const uint32_t now = unix_now();
    auto begin = [&] { return must(c.batch ? store->begin_batch_txn() : store->begin_write()); };
    auto insert_note = [&](WriteTxn& w, std::string content) {
      std::vector<uint64_t> removed;
      const std::string record = make_record(a, 1, ++clock, {}, std::move(content));
      InsertOutcome o = store->insert(w, record, nullptr, now, removed);
      EXPECT_EQ(o.code, InsertOutcome::stored);
      return o.seq;
    };
    auto committed_record = [&](uint64_t seq) {
      Txn r = must(store->begin_read());
      return must(record_by_seq(store->tables, r, seq)).has_value();
    };

    {
      WriteTxn w = begin();
      std::vector<uint64_t> seqs;
      const size_t size = c.early_commit ? RecordsWriter::kEarlyCommitBytes / 4 : 100;
      for (int i = 0; i < 6; ++i) seqs.push_back(insert_note(w, std::string(size, 'x') + std::to_string(i)));
      if (c.early_commit) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!committed_record(seqs.front()) && std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(committed_record(seqs.front())) << "the records writer never committed on its own";
      }
      if (!c.dropped) {
        FailAt fail("txn.before_main_commit", EIO);
        LmdbStatus st = w.commit();
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().code, EIO);
        EXPECT_TRUE(committed_record(seqs.front())) << "\"bodies\" committed before \"main\"";
      }
    }
    uint64_t kept = 0;
    {
      WriteTxn w = begin();
      kept = insert_note(w, "after");
      ASSERT_TRUE(w.commit());
    }
    {
      Txn r = must(store->begin_read());
      EXPECT_EQ(dump(r, store->tables.events).size(), 1u);
      EXPECT_TRUE(must(record_by_seq(store->tables, r, kept)).has_value());
    }
    EXPECT_STORE_OK(store);
    store.reset();
    store = must(Store::open(db, kTestMapSize, {}, Store::OpenMode::writable));
    EXPECT_STORE_OK(store);
  }
}

// ---- reading records ----

TEST_F(StoreTest, LiveRecordsAreStoredLinkedUnexpiredAndNotHidden) {
  Author a;
  const uint32_t now = 2'000'000'000;
  struct Case {
    uint64_t seq;
    std::string record;  // empty: absent
    bool unlinked;
    bool stored;  // record_by_seq gives it
    bool live;    // live_record_at(now) gives it
  };
  const std::vector<Case> cases = {
      {1, make_record(a, 1, 1000), false, true, true},
      {2, make_record(a, 1, 1000), true, false, false},
      {3, "", false, false, false},
      {4, "damaged", false, true, false},
      {5, make_record(a, 1, 1000, {{"expiration", std::to_string(now)}}), false, true, false},
      {6, make_record(a, 1, 1000, {{"expiration", std::to_string(now + 1)}}), false, true, true},
      {7, make_record(a, 1, 1000, {{"expiration", std::to_string(now - 1)}}), false, true, false},
      {8, make_record(a, 1, 1000, {{"expiration", "1"}}), false, true, false},
  };
  {
    WriteTxn w = must(store->begin_write());
    for (const auto& c : cases) {
      if (!c.record.empty()) { ASSERT_TRUE(must(w.txn().put(store->tables.events, seq_key(c.seq), c.record))); }
      if (c.unlinked) { ASSERT_TRUE(must(w.txn().put(store->tables.unlinked, seq_key(c.seq), ""))); }
    }
    ASSERT_TRUE(w.commit());
  }
  Txn r = must(store->begin_read());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seq);
    auto stored = must(record_by_seq(store->tables, r, c.seq));
    EXPECT_EQ(stored.has_value(), c.stored);
    if (stored) { EXPECT_EQ(*stored, c.record); }
    auto live = must(store->live_record_at(r, c.seq, now));
    ASSERT_EQ(live.has_value(), c.live);
    if (live) { EXPECT_EQ(live->bytes, c.record); }
  }
  // The wall clock: an expiration in 1970 is long past.
  EXPECT_TRUE(must(store->live_record(r, 1)).has_value());
  EXPECT_FALSE(must(store->live_record(r, 8)).has_value());
  EXPECT_TRUE(must(store->live_record_at(r, 8, 0)).has_value());
  const uint32_t t0 = static_cast<uint32_t>(std::time(nullptr));
  const uint32_t t = unix_now();
  EXPECT_GE(t, t0);
  EXPECT_LE(t, t0 + 2);

  // A queued deletion hides a stored record from live reads only.
  auto spec = std::make_shared<Spec>();
  spec->watermark = 100;
  spec->target = SeqsTarget{{1}};
  store->deletions().set_matcher(PendingMatcher::build({spec}));
  EXPECT_FALSE(must(store->live_record_at(r, 1, now)).has_value());
  EXPECT_TRUE(must(store->live_record_at(r, 6, now)).has_value());
  EXPECT_EQ(must(record_by_seq(store->tables, r, 1)), cases[0].record);
}

TEST_F(StoreTest, CurrentVersionsAndProfiles) {
  Author a;
  const std::string note = make_record(a, 1, 1000);
  const std::string profile = make_record(a, 0, 1000);
  const std::string article = make_record(a, 30023, 1000, {{"d", "x"}});
  const std::string profile_key = *Record::replaceable_address(view_of(profile));
  const std::string article_key = *Record::replaceable_address(view_of(article));
  ASSERT_EQ(profile_key.size(), 35u);
  EXPECT_EQ(profile_key, address_key_from_tag(a.pk().data(), 0, ""));

  // A kind without an address is current without the replaceable table being
  // read: a table handle LMDB refuses would make any read fail.
  {
    Tables broken = store->tables;
    broken.replaceable.dbi = 200;
    Txn r = must(store->begin_read());
    auto current = is_current_version(broken, r, 9, view_of(note));
    ASSERT_TRUE(current);
    EXPECT_TRUE(*current);
    EXPECT_FALSE(is_current_version(broken, r, 9, view_of(profile)));
  }

  struct Case {
    std::optional<std::string> stored;  // the replaceable value
    bool current;                       // seq 7
    std::optional<uint64_t> profile;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false, std::nullopt},
      {u64be(7), true, 7},
      {u64be(8), false, 8},
      {std::string(7, '\0'), false, std::nullopt},
      {u64be(7) + "x", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored ? to_hex(reinterpret_cast<const uint8_t*>(c.stored->data()), c.stored->size()) : "absent");
    {
      WriteTxn w = must(store->begin_write());
      for (const auto& k : {profile_key, article_key}) {
        (void)must(w.txn().del(store->tables.replaceable, k));
        if (c.stored) { ASSERT_TRUE(must(w.txn().put(store->tables.replaceable, k, *c.stored))); }
      }
      ASSERT_TRUE(w.commit());
    }
    Txn r = must(store->begin_read());
    EXPECT_EQ(must(is_current_version(store->tables, r, 7, view_of(profile))), c.current);
    EXPECT_EQ(must(is_current_version(store->tables, r, 7, view_of(article))), c.current);
    EXPECT_EQ(must(profile_seq(r, store->tables.replaceable, a.pk().data())), c.profile);
  }
}

TEST(StoreKeys, ConcatKeyKeepsEveryByte) {
  using namespace std::string_view_literals;
  EXPECT_EQ(concat_key("a\0"sv, "\0b"sv), "a\0\0b"sv);
  EXPECT_EQ(concat_key("\xff"sv, ""sv, "\0c"sv), "\xff\0c"sv);
}

// ---- reads through the memtable ----

TEST_F(StoreTest, ReadsThroughTheMemtableSeeLayersAsOfTheirCommit) {
  Table ids = store->tables.ids;
  // In LMDB before any commit.
  lmdb_put(*store, ids, "gone", u64be(100));
  lmdb_put(*store, ids, "lmdb", u64be(101));
  lmdb_put(*store, ids, "later", u64be(102));
  auto commit = [&](auto writes) {
    WriteTxn w = must(store->begin_write());
    writes(w.commit_number());
    ASSERT_TRUE(w.commit());
  };
  // Commit 1, older layer: "old" put, later deleted from a newer layer.
  commit([&](uint64_t c) {
    store->memtable().put(kIds, "old", u64be(1), c);
    store->memtable().put(kIds, "moved", u64be(2), c);
  });
  push_layer(store->memtable());
  // Pinned at 1 with the newer layer in its view: commit 2's slots there are
  // not its to see, so its reads fall through to the older layer and LMDB.
  Txn at1 = must(store->begin_read());
  ASSERT_EQ(at1.memtable_view()->layers.size(), 2u);
  // Commit 2, newer layer: deletes "gone" (in LMDB) and "old" (in the older
  // layer); "moved" and "later" get new values.
  commit([&](uint64_t c) {
    store->memtable().del(kIds, "gone", u64be(100), c);
    store->memtable().del(kIds, "old", u64be(1), c);
    store->memtable().del(kIds, "moved", u64be(2), c);
    store->memtable().put(kIds, "moved", u64be(3), c);
    store->memtable().del(kIds, "later", u64be(102), c);
    store->memtable().put(kIds, "later", u64be(4), c);
  });
  Txn at2 = must(store->begin_read());
  Txn raw = must(store->envs->begin(MDB_RDONLY));  // no view: LMDB alone

  struct Case {
    std::string key;
    std::optional<std::string> at1, at2, lmdb_alone;
  };
  const std::vector<Case> cases = {
      {"gone", u64be(100), std::nullopt, u64be(100)},
      {"old", u64be(1), std::nullopt, std::nullopt},
      {"moved", u64be(2), u64be(3), std::nullopt},
      {"later", u64be(102), u64be(4), u64be(102)},
      {"lmdb", u64be(101), u64be(101), u64be(101)},
      {"none", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(read_mem(at1, ids, c.key), c.at1);
    EXPECT_EQ(read_mem(at2, ids, c.key), c.at2);
    EXPECT_EQ(read_mem(raw, ids, c.key), c.lmdb_alone);
    // The memtable's own single-value read agrees.
    EXPECT_EQ(must(memtable_get(at2, at2.memtable_view(), ids, c.key)), c.at2);
  }

  // A table without a column reads LMDB, whatever the memtable holds under
  // the same column number's keys.
  lmdb_put(*store, store->tables.hll, "gone", "h");
  Txn now = must(store->begin_read());
  EXPECT_EQ(read_mem(now, store->tables.hll, "gone"), "h");
  // A value from LMDB is borrowed, one from a slot copied.
  StoredValue v = must(get_with_memtable(now, ids, "lmdb"));
  auto direct = must(now.get(ids, "lmdb"));
  EXPECT_EQ(v.view().data(), direct->data());
}

}  // namespace
}  // namespace kavro
