// The store: the opened database that every reader shares and the writer
// thread alone writes, and its transactions. A read sees LMDB and the
// memtable as of meta "commit"; a write works under the next commit number
// and its commit files the memtable changes it made.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/shared_slot.h"
#include "lmdb/lmdb.h"
#include "memtable/memtable.h"
#include "pending/spec.h"
#include "record/record.h"
#include "store/tables.h"

namespace kavro {

class RecordsWriter;
class WriteTxn;
class DeletionFilter;
class HeadersFile;
class Checkpointer;
class Hll;
class TallySketch;
struct WotParams;

// A value read through the memtable: borrowed from LMDB (valid while the
// transaction lives) or copied out of a memtable slot.
class StoredValue {
 public:
  StoredValue() = default;
  static StoredValue borrowed(std::string_view v) { return StoredValue(v); }
  static StoredValue copied(const SlotValue& s) { return StoredValue(s); }
  bool has_value() const { return kind_ != Kind::none; }
  explicit operator bool() const { return has_value(); }
  // The value's bytes; empty when there is none.
  std::string_view view() const { return kind_ == Kind::slot ? slot_.view() : lmdb_; }

 private:
  enum class Kind : uint8_t { none, lmdb, slot };
  explicit StoredValue(std::string_view v) : kind_(Kind::lmdb), lmdb_(v) {}
  explicit StoredValue(const SlotValue& s) : kind_(Kind::slot), slot_(s) {}
  Kind kind_ = Kind::none;
  std::string_view lmdb_;
  SlotValue slot_;
};

// Fields are added by the parts of the store that need them; the writer
// thread alone changes them, except the slots, which are swapped whole.
struct Store {
  Store(std::shared_ptr<Environments> envs, Tables tables, uint64_t events_env);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  std::shared_ptr<Environments> envs;
  Tables tables;
  // The environment the events table lives in (1 "bodies", or 0).
  uint64_t events_env = 1;
  // The column list is built from `tables`.
  Memtable memtable;
  // The queued deletions readers must not see.
  SharedSlot<const PendingMatcher> matcher{PendingMatcher::empty()};
  // Started by the first batch transaction; null until then or when it can't be.
  std::shared_ptr<RecordsWriter> records_writer;
  bool records_writer_tried = false;
  // Spares deletion checks their LMDB lookups (deletions/filter.h).
  std::shared_ptr<DeletionFilter> deletion_filter;
  // The first seq whose deletions the loaded filter file may lack (1 without one).
  uint64_t deletion_filter_from = 1;
  // The database directory and the machine's boot id, for checkpoints.
  std::string dir;
  std::optional<std::string> boot_id;
  // Null when this store takes no checkpoints (read-only opens, tests).
  std::unique_ptr<Checkpointer> checkpointer;
  // The events' headers file; null when the store has none.
  std::shared_ptr<HeadersFile> headers;
  // False while events stored before the headers file existed lack their headers.
  bool headers_filed = true;
  // Tags keys' HyperLogLog offsets, so a popular key isn't parsed and hashed on
  // every insert; emptied whole when it reaches 100,000 keys.
  std::mutex hll_offsets_mu;
  std::unordered_map<std::string, uint8_t> hll_offsets;

  // The seven memtable columns of these tables, in column order.
  static ColumnList columns_of(const Tables& tables);

  // ---- transactions ----
  LmdbResult<Txn> begin_read() const;
  LmdbResult<WriteTxn> begin_write();
  // The events records go to the records writer; begin_write without one.
  LmdbResult<WriteTxn> begin_batch_txn();
  // Starts a checkpoint when one is due (first thing of every write transaction).
  void maybe_begin_checkpoint();
  // The last checkpoint, after a running one has ended.
  Status close();

  // ---- reading records ----

  // A copy of the record under `seq` (not decoded); none when absent or unlinked.
  static LmdbResult<std::optional<std::string>> record_by_seq(const Tables& tables, Txn& txn, uint64_t seq);
  // The record under `seq` when clients may see it: stored, not unlinked, not
  // expired, not hidden by a queued deletion. Borrows from the transaction.
  LmdbResult<std::optional<RecordView>> live_record(Txn& txn, uint64_t seq) const;
  // The same, at a given time (whole seconds since 1970).
  LmdbResult<std::optional<RecordView>> live_record_at(Txn& txn, uint64_t seq, uint32_t now) const;
  // Whether the record is the current version of its address (true for kinds
  // that have none).
  static LmdbResult<bool> is_current_version(const Tables& tables, Txn& txn, uint64_t seq,
                                             const RecordView& record);
  // A key's value as the transaction sees it, the memtable's unmerged changes first.
  static LmdbResult<StoredValue> get_with_memtable(Txn& txn, Table table, std::string_view key);
  // The seq of the pubkey's current kind 0 profile.
  static LmdbResult<std::optional<uint64_t>> profile_seq(Txn& txn, Table replaceable, const uint8_t* pubkey32);

  // ---- filing old events' headers (old_headers.cpp) ----

  // Sets headers_filed, and for a headers file just made (not `reused`) starts
  // filing from meta "next_seq" down when events holds records.
  LmdbStatus init_headers_below(bool writable, bool reused);
  // One writer turn: files the headers of up to 4096 records below meta
  // "headers_below"; whether more remains.
  LmdbResult<bool> file_old_headers();

  // ---- tallies and HyperLogLog counters (hll_store.cpp) ----

  // Insert, once per tags key of the stored event, after writing its tags entry:
  // updates the key's stored sketch, or promotes the key once both its tally
  // and its true value count reach 1000.
  LmdbStatus update_hll(WriteTxn& wtxn, std::string_view tags_key, const uint8_t* pubkey32);
  // The key's registers from its values' authors, expired events left out; stores nothing.
  LmdbResult<Hll> compute_hll(Txn& txn, std::string_view tags_key) const;
  // The stored sketch, else one computed (and not stored).
  LmdbResult<Hll> read_hll(Txn& txn, std::string_view tags_key) const;
  // The tally, made zeroed on first use and kept while the store is open.
  TallySketch& tally() const;
  struct TallyFree {
    void operator()(TallySketch* t) const;
  };
  // Behind tally(); the writer increments while read-ahead threads estimate.
  mutable std::once_flag tally_once;
  mutable std::unique_ptr<TallySketch, TallyFree> tally_sketch;

  // ---- web of trust (wot_rebuild.cpp) ----

  // Opening: clears the web of trust when it is off, resets it when its
  // parameters changed, and moves the seeds' shares when the seeds did; then
  // logs a failed consistency check. None: the web of trust is off.
  LmdbStatus rebuild_wot(const std::optional<WotParams>& params);
};

// Now as whole seconds since 1970, capped at 2^32 - 1; a clock before 1970 is 0.
uint32_t unix_now();

// The parts one after the other, as one new key (the composite keys of the
// index, engagement, zap and rank tables).
std::string concat_key(std::string_view a, std::string_view b);
std::string concat_key(std::string_view a, std::string_view b, std::string_view c);

// The store's write transaction under one commit number. Dropping it
// uncommitted aborts it.
class WriteTxn {
 public:
  WriteTxn(Store& store, Txn txn, uint64_t commit);
  WriteTxn(WriteTxn&& o) noexcept;
  WriteTxn& operator=(WriteTxn&&) = delete;
  WriteTxn(const WriteTxn&) = delete;
  ~WriteTxn();

  Txn& txn();
  // The commit number this transaction works under (meta "commit" + 1).
  uint64_t commit_number() const { return commit_; }
  Store& store() const { return *store_; }

  // Files the memtable changes under the commit number, then commits LMDB.
  // On failure nothing of the memtable's changes stays.
  LmdbStatus commit();
  void abort();

 private:
  Store* store_;
  std::optional<Txn> txn_;
  uint64_t commit_;
};

// ---- the deletion filter (deletion_catch_up.cpp) ----

// Adds the keys of the deletions (kinds 5 and 62) stored at or above
// deletion_filter_from, walking the kinds index in batches of 10,000 values,
// each in a read snapshot of its own, then sets the filter ready; the number
// of deletions added. Returns 0 at once when the filter is ready.
LmdbResult<uint64_t> drain_deletion_kinds(Store& store);
// The body of the "deletion-filter" thread; logs its own outcome.
void catch_up_deletion_filter(std::shared_ptr<Store> store);
// Opening, once next_seq and the store id are known: drops a loaded filter
// that lacks this database's mark (saved by another database) and catches up
// from 1 instead, marks the filter as this database's, and sets it ready when
// nothing was stored since its file was saved.
void settle_deletion_filter(Store& store, std::string_view store_id, uint64_t next_seq);

}  // namespace kavro
