// Reading ahead for an insert: where it stops, when it counts as useful, that
// it writes nothing, and that it reads every key the insert then reads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/text.h"
#include "base/unix_now.h"
#include "store/index_entries.h"
#include "store/store.h"
#include "support/events.h"
#include "support/inserting_store.h"
#include "tables/tables.h"
#include "tally/tally.h"
#include "writer/phases.h"
#include "writer/prefetch.h"

namespace kavro {
namespace {

using std::chrono::milliseconds;

std::atomic<uint64_t> fake_faults{0};
uint64_t growing_faults() { return fake_faults.fetch_add(1) + 1; }
uint64_t flat_faults() { return 7; }

class PrefetchTest : public InsertingStoreTest {
 protected:
  // Stores n events of new authors under the tags key of "t" "popular", in one transaction.
  void store_popular(int n) {
    auto w = write();
    std::vector<uint64_t> removed;
    for (int i = 0; i < n; ++i) {
      Author a;
      auto out = store->insert(w, make_record(a, 1, 1000 + i, {{"t", "popular"}}), nullptr, unix_now(), removed);
      ASSERT_EQ(out.code, InsertOutcome::stored);
    }
    must(w.commit());
  }
};

// One keyed read of LMDB: the table by name, and the key.
using Read = std::pair<std::string, std::string>;
using Reads = std::set<Read>;

// Collects this thread's keyed reads of the store's tables while it lives.
class ReadRecording {
 public:
  ReadRecording(const Store& store, Reads& into) {
    const EnvListPtr envs = store.envs->load_list();
    for (const TableSpec& spec : table_specs()) {
      if (spec.id == TableId::filed && !store.tables.has_filed) continue;
      if (spec.id == TableId::zap_requests && !store.tables.has_zap_requests) continue;
      const Table& t = store.tables.get(spec.id);
      names_[{(*envs)[t.env]->handle(), t.dbi}] = std::string(spec.name);
    }
    current_ = this;
    into_ = &into;
    read_probe().store(&probe);
  }
  ~ReadRecording() {
    read_probe().store(nullptr);
    current_ = nullptr;
  }

 private:
  static void probe(const MDB_env* env, MDB_dbi dbi, std::string_view key) {
    if (!current_) return;
    auto it = current_->names_.find({env, dbi});
    current_->into_->emplace(it == current_->names_.end() ? "?" : it->second, std::string(key));
  }
  static inline thread_local ReadRecording* current_ = nullptr;
  std::map<std::pair<const MDB_env*, MDB_dbi>, std::string> names_;
  Reads* into_ = nullptr;
};

std::string describe(const Reads& reads) {
  std::string out;
  for (const auto& [table, key] : reads) out += "\n  " + table + " " + to_hex(reinterpret_cast<const uint8_t*>(key.data()), key.size());
  return out;
}

TEST_F(PrefetchTest, StopsWhereTheInsertWould) {
  const Bytes kept = make_record(alice, 1, 1000, {{"t", "nostr"}});
  stored(kept);
  const Bytes gone = make_record(alice, 1, 1001, {}, "to be deleted");
  stored(make_record(alice, 5, 1002, {{"e", to_hex(view_of(gone).id(), 32)}}));
  const Bytes address_old = make_record(bob, 30023, 1000, {{"d", "post"}});
  stored(address_old);
  // A kind whose versions get no history.
  stored(make_record(bob, 30382, 1000, {{"d", "rank"}}));
  // Stored, and covered by a deletion stored after it (no deletion worker
  // here, so it stays): the id is found first and nothing more is read.
  const Bytes kept_then_deleted = make_record(bob, 1, 1003, {}, "stored, then deleted");
  stored(kept_then_deleted);
  stored(make_record(bob, 5, 1004, {{"e", to_hex(view_of(kept_then_deleted).id(), 32)}}));

  PrefetchState state;
  state.major_faults = flat_faults;
  struct Case {
    const char* name;
    Bytes record;
    PrefetchEnd end;
  };
  const Case cases[] = {
      {"a new event", make_record(alice, 1, 2000, {{"t", "nostr"}, {"p", bob.hex()}}), PrefetchEnd::done},
      {"the id is already stored", kept, PrefetchEnd::stored},
      {"a stored deletion covers it", gone, PrefetchEnd::deleted},
      {"stored, and covered by a deletion since", kept_then_deleted, PrefetchEnd::stored},
      {"a newer version of an address", make_record(bob, 30023, 2000, {{"d", "post"}}), PrefetchEnd::done},
      {"an older version of an address", make_record(bob, 30023, 10, {{"d", "post"}}), PrefetchEnd::done},
      {"an older version that no history keeps", make_record(bob, 30382, 10, {{"d", "rank"}}),
       PrefetchEnd::superseded},
      {"a record that doesn't decode", Bytes("\x00\x01", 2), PrefetchEnd::undecodable},
  };
  for (const Case& c : cases) EXPECT_EQ(prefetch_insert(*store, state, c.record), c.end) << c.name;
  EXPECT_EQ(state.useful_until_ms.load(), 0u) << "no faults, never useful";

  // Reading ahead writes nothing.
  auto txn = must(store->begin_read());
  auto next = must(txn.get(store->tables.meta, meta_key::next_seq));
  ASSERT_TRUE(next);
  EXPECT_EQ(read_u64be(*next), 7u) << "six events stored, nothing more";
}

TEST_F(PrefetchTest, ReadsEveryKeyTheInsertThenReads) {
  // Stored beforehand: a profile and an article to be replaced, a note to be
  // deleted, and 999 events under one tags key, the next one promoting it.
  stored(make_record(alice, 0, 1000, {}, "{\"name\":\"alice\"}"));
  stored(make_record(bob, 30023, 1000, {{"d", "post"}}));
  const Bytes note = make_record(carol, 1, 1000, {{"t", "nostr"}});
  stored(note);
  ASSERT_NO_FATAL_FAILURE(store_popular(999));

  struct Case {
    const char* name;
    Bytes record;
    InsertOutcome::Code code;
  };
  const Case cases[] = {
      {"a plain note", make_record(alice, 1, 2000, {{"t", "nostr"}, {"p", bob.hex()}}), InsertOutcome::stored},
      {"a newer profile", make_record(alice, 0, 2000, {}, "{\"name\":\"al\"}"), InsertOutcome::stored},
      {"a newer article", make_record(bob, 30023, 2000, {{"d", "post"}}), InsertOutcome::stored},
      {"an older article", make_record(bob, 30023, 10, {{"d", "post"}}), InsertOutcome::stored_older},
      {"a deletion", make_record(carol, 5, 2000, {{"e", to_hex(view_of(note).id(), 32)}}), InsertOutcome::stored},
      {"a duplicate", note, InsertOutcome::duplicate},
      {"the note that promotes a tags key", make_record(bob, 1, 2000, {{"t", "popular"}}), InsertOutcome::stored},
  };
  PrefetchState state;
  state.major_faults = flat_faults;
  for (const Case& c : cases) {
    Reads ahead, inserted;
    uint64_t seq = 0;
    {
      ReadRecording recording(*store, ahead);
      prefetch_insert(*store, state, c.record);
    }
    {
      ReadRecording recording(*store, inserted);
      auto w = write();
      std::vector<uint64_t> removed;
      const InsertOutcome out = store->insert(w, c.record, nullptr, unix_now(), removed);
      ASSERT_EQ(out.code, c.code) << c.name;
      seq = out.seq;
      must(w.commit());
    }
    const std::string id(reinterpret_cast<const char*>(view_of(c.record).id()), 32);
    // The stored id is in the memtable: a duplicate reads none of LMDB.
    if (c.code != InsertOutcome::duplicate) {
      ASSERT_TRUE(inserted.contains({"ids", id})) << c.name << ": the recording sees the insert's reads";
    }
    // What the read-ahead leaves out on purpose: next_seq in meta, which
    // every batch writes; the event's own record, read back once written;
    // and the hll lookup of a key that has no sketch and gets none, whose
    // few keys keep that table in memory.
    const auto excused = [&](const Read& r) {
      if (r.first == "meta") return true;
      if (r.first == "events") return r.second == seq_key(seq);
      return r.first == "hll" && !get(store->tables.hll, r.second);
    };
    Reads missed;
    for (const Read& r : inserted)
      if (!ahead.contains(r) && !excused(r)) missed.insert(r);
    EXPECT_TRUE(missed.empty()) << c.name << ": the insert read, the read-ahead didn't:" << describe(missed);
  }
}

TEST_F(PrefetchTest, UsefulOnlyWhenMajorFaultsGrew) {
  const Bytes rec = make_record(alice, 1, 2000, {{"t", "nostr"}});
  PrefetchState state;
  state.major_faults = flat_faults;
  EXPECT_EQ(prefetch_insert(*store, state, rec), PrefetchEnd::done);
  EXPECT_EQ(state.useful_until_ms.load(), 0u);

  state.major_faults = growing_faults;
  const uint64_t before = state.millis_at(MonoClock::now());
  EXPECT_EQ(prefetch_insert(*store, state, rec), PrefetchEnd::done);
  const uint64_t after = state.millis_at(MonoClock::now());
  EXPECT_GE(state.useful_until_ms.load(), before + 10'000);
  EXPECT_LE(state.useful_until_ms.load(), after + 10'000);

  // An event already stored faulted too: that is still worth knowing.
  stored(rec);
  state.useful_until_ms = 0;
  EXPECT_EQ(prefetch_insert(*store, state, rec), PrefetchEnd::stored);
  EXPECT_GE(state.useful_until_ms.load(), 10'000u);
}

TEST_F(PrefetchTest, NearPromotionReadsTheTagsKeysValuesWithoutStoringASketch) {
  // 960 events under one tags key, a tally just past where the read-ahead
  // starts counting, and no stored sketch yet.
  ASSERT_NO_FATAL_FAILURE(store_popular(960));
  const Bytes rec = make_record(alice, 1, 5000, {{"t", "popular"}});
  const std::vector<IndexEntry> entries = index_entries(*store, view_of(rec));
  std::string key;
  for (const IndexEntry& e : entries)
    if (e.table == store->tables.tags) key = e.key;
  ASSERT_FALSE(key.empty());
  // The inserts above left the tally at 960 already; below the writer's 1000.
  EXPECT_GT(store->counters().tally().estimate(key), 948);

  PrefetchState state;
  state.major_faults = flat_faults;
  EXPECT_EQ(prefetch_insert(*store, state, rec), PrefetchEnd::done);
  auto txn = must(store->begin_read());
  EXPECT_FALSE(must(txn.get(store->tables.hll, key))) << "a read-ahead stores no sketch";
}

}  // namespace
}  // namespace kavro
