// The store: the opened database that every reader shares and the writer
// thread alone writes, and its transactions. A read sees LMDB and the
// memtable as of meta "commit"; a write works under the next commit number
// and its commit files the memtable changes it made.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/shared_slot.h"
#include "base/thread_annotations.h"
#include "deletion/pending/pending_deletion.h"
#include "json_cache/json_cache.h"
#include "lmdb/lmdb.h"
#include "memtable/memtable.h"
#include "record/record.h"
#include "store/insert_outcome.h"
#include "store/record_reads.h"
#include "store/settings.h"
#include "tables/tables.h"

namespace kavro {

class Checkpointer;
struct CheckpointState;
class DeletionFilter;
class DeletionQueue;
class DerivedData;
class HeadersFile;
struct HllCounters;
class Host;
class PendingMatcher;
class RecordsWriter;
class SeqSet;
class TallySketch;
class WriteMarks;
class WriteTxn;

// The deletion filter's part of the store: constant after open but for the
// bound, which the catch-up lowers to 1 when the file's words prove unusable;
// the filter's bits and its ready flag are its own atomics. Opening and the
// catch-up (deletion_catch_up.h) set it up.
struct DeletionFilterSlot {
  // Spares deletion checks their LMDB lookups (deletion/filter/filter.h).
  std::shared_ptr<DeletionFilter> filter;
  // The first seq whose deletions the filter file may lack (1 without one).
  std::atomic<uint64_t> from{1};
  // For a file whose words the catch-up takes: this database's mark, and
  // next_seq as the store opened.
  std::string mark;
  uint64_t opened_at = UINT64_MAX;
};

// The deletions queued in the write transaction that is open: noted by
// queueing, taken after the commit (pending_records.h). The lock is held only
// for the list operation (no I/O, no matcher work under it).
class UncommittedDeletions {
 public:
  void note(uint64_t id) EXCLUDES(mu_);
  std::vector<uint64_t> take() EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::vector<uint64_t> ids_ GUARDED_BY(mu_);
};

// The opened database. Its state is kept in parts, each with one owner; the
// comment on each part (the private section at the end) says who may change
// it and what protects it. Readers on any thread use the constant parts and
// the ones that synchronise themselves; the writer thread alone changes the
// rest once the store is open.
class Store {
 public:
  Store(std::shared_ptr<Environments> envs, Tables tables, uint64_t events_env);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // ---- environments and tables: constant after construction, any thread ----
  const std::shared_ptr<Environments> envs;
  const Tables tables;
  // The environment the events table lives in (1 "bodies", or 0).
  const uint64_t events_env;

  // ---- the parts, as other modules read them ----

  // Synchronises itself; memtable.h says which calls are the writer thread's.
  Memtable& memtable() { return memtable_; }
  const Memtable& memtable() const { return memtable_; }
  // The rendered JSON of recently served events; synchronises itself.
  JsonCache& json_cache() const { return json_cache_; }
  // The queued deletions readers must not see, as loaded now.
  std::shared_ptr<const PendingMatcher> matcher() const { return matcher_.load(); }
  // The writer thread: swaps in the queued deletions readers must not see.
  void set_matcher(std::shared_ptr<const PendingMatcher> m) { matcher_.store(std::move(m)); }
  // Installs `desired` only when the slot still holds `expected`; returns the
  // matcher the slot held, so a publisher that lost the race rebuilds from it.
  std::shared_ptr<const PendingMatcher> exchange_matcher(const std::shared_ptr<const PendingMatcher>& expected,
                                                         std::shared_ptr<const PendingMatcher> desired) {
    return matcher_.compare_exchange(expected, std::move(desired));
  }
  // The deletions queued in the write transaction that is open; synchronises itself.
  UncommittedDeletions& uncommitted_deletions() { return uncommitted_deletions_; }
  // The database directory; empty for a store a test built itself.
  const std::string& dir() const { return dir_; }
  const std::optional<std::string>& boot_id() const { return boot_id_; }
  // Null when the store has none.
  const std::shared_ptr<HeadersFile>& headers() const { return headers_; }
  // False while events stored before the headers file existed lack their
  // headers. Set by opening and the writer thread (old_headers.h), read by
  // queries on any thread.
  bool headers_filed() const { return headers_filed_.load(std::memory_order_acquire); }
  void set_headers_filed(bool filed) { headers_filed_ = filed; }
  const std::shared_ptr<DeletionFilter>& deletion_filter() const { return deletion_filter_slot_.filter; }
  uint64_t deletion_filter_from() const { return deletion_filter_slot_.from.load(std::memory_order_acquire); }
  // Opening and the deletion filter's catch-up only (deletion_catch_up.h).
  DeletionFilterSlot& deletion_filter_slot() { return deletion_filter_slot_; }
  const StoreSettings& settings() const { return settings_; }
  // The search and ranking side, or null; the writer thread calls it.
  DerivedData* derived() const { return derived_.get(); }
  // The writer thread.
  DeletionQueue* deletion_queue() const { return deletions_.get(); }
  bool unlinked_pending() const { return unlinked_pending_; }
  bool large_merges() const { return large_merges_; }
  // The writer's in-flight and published marks; any thread reads them and
  // waits on them, the writer thread moves them (write_marks.h).
  WriteMarks& write_marks() const { return *write_marks_; }
  // The writer thread: the seq after every seq handed out in this process
  // (0 before the first).
  uint64_t next_seq_floor() const { return next_seq_floor_; }
  // The deletion worker: the seqs it is removing right now, or null.
  void set_sweeping(std::shared_ptr<const SeqSet> seqs) EXCLUDES(sweeping_mu_);
  // The online repack's flag: set by exchange, so one repack runs at a time.
  // Whether it was set already (then it stays the running repack's).
  bool exchange_repacking(bool on) { return repacking_.exchange(on ? 1 : 0, std::memory_order_acq_rel) != 0; }
  bool repacking() const { return repacking_.load(std::memory_order_acquire) != 0; }
  // The checkpoint's lock, running thread and time of the last one; null when
  // the store takes no checkpoints.
  CheckpointState* checkpoint_state();

  // ---- transactions (meta "next_seq" and a checkpoint taken at once: the
  // functions after the class) ----
  LmdbResult<Txn> begin_read() const;
  LmdbResult<WriteTxn> begin_write();
  // The events records go to the records writer; begin_write without one.
  LmdbResult<WriteTxn> begin_batch_txn();
  // The last checkpoint, after a running one has ended.
  Status close();

  // ---- reading records (the reads without the store's state: record_reads.h) ----

  // The record under `seq` when clients may see it: stored, not unlinked, not
  // expired, not hidden by a queued deletion. Borrows from the transaction.
  LmdbResult<std::optional<RecordView>> live_record(Txn& txn, uint64_t seq) const;
  // The same, at a given time (whole seconds since 1970).
  LmdbResult<std::optional<RecordView>> live_record_at(Txn& txn, uint64_t seq, uint32_t now) const;

  // ---- inserting (insert.cpp; its steps: index_entries.h, versions.h);
  // writer thread only ----

  // Stores one encoded record in the writer's transaction. `entries`: the
  // index entries computed beforehand, or null. Seqs taken out of the indexes
  // or removed are appended to `removed`. `shared`: the buffer `record` is,
  // when the caller shares one (then the record is not copied to be written).
  InsertOutcome insert(WriteTxn& wtxn, std::string_view record, const std::vector<IndexEntry>* entries,
                       uint32_t now, std::vector<uint64_t>& removed, const SharedBytes& shared = nullptr);
  // Hands out the next seq and writes the record, its header, ids and expiring entries.
  LmdbResult<uint64_t> store_record(WriteTxn& wtxn, const RecordView& record, const SharedBytes& shared = nullptr);

  // ---- lookups for readers (lookups.cpp) ----

  // The seq the ids index gives this 32-byte id (memtable included); none when
  // absent or when the value names no event.
  LmdbResult<std::optional<uint64_t>> seq_of_id(Txn& txn, const uint8_t* id32) const;
  // The signature of the live stored event with this id.
  LmdbResult<std::optional<std::array<uint8_t, 64>>> get_by_id(Txn& txn, const uint8_t* id32) const;

  // ---- removing (remove.cpp); writer thread only ----

  // Takes the event out of the secondary indexes. `entries`, when given, are
  // the index entries to take out in place of all of the record's: its
  // successor has swapped the others' values, and the event's authors and
  // created values, for its own in place already.
  // `stored`: Stored::known when every entry is known to be in the indexes
  // (see Replaced::indexed_here), so none is looked up in LMDB.
  LmdbStatus unindex_event(WriteTxn& wtxn, uint64_t seq, const RecordView& record,
                           const std::vector<IndexEntry>* entries = nullptr,
                           Memtable::Stored stored = Memtable::Stored::look_up);
  // A version its successor's insert has read already: the decoded record,
  // and its entries left to take out (the successor swapped the others).
  // indexed_here: the current version, indexed by this store (its seq at or
  // past own_seqs_from_) and not being swept, so that each of its entries is
  // in the indexes.
  struct Replaced {
    const RecordView& record;
    const std::vector<IndexEntry>& gone;
    bool indexed_here = false;
  };
  // Takes a replaced version out of the indexes, keeping it as history; false
  // when no record is stored under seq. With `replaced`, the record is not read again.
  LmdbResult<bool> unindex_replaced(WriteTxn& wtxn, uint64_t seq, const Replaced* replaced = nullptr);
  // Unindexes the event and lists it in unlinked; false when it isn't stored
  // or the deletion worker is removing it (with `consult_sweeping`).
  LmdbResult<bool> remove_event(WriteTxn& wtxn, uint64_t seq, bool consult_sweeping,
                                const Replaced* replaced = nullptr);
  // The deletion worker is removing the event: remove_event leaves it alone.
  bool being_swept(uint64_t seq) EXCLUDES(sweeping_mu_);
  // Makes the newest live older version of the address current again;
  // versions in `plan` (the deletion under way) are passed over.
  LmdbStatus relink_previous(WriteTxn& wtxn, std::string_view address, uint32_t now,
                             std::vector<uint64_t>& removed, const SeqSet* plan = nullptr);

  // ---- forgetting (expiry.cpp; the expiry sweep: expiry.h); writer thread only ----

  // Deletes the records listed in unlinked, 10,000 a transaction, until it is
  // empty; how many.
  LmdbResult<uint64_t> remove_records_turn();

  // ---- tallies and HyperLogLog counters (hll_store.h) ----

  // The tally and the tags keys' offsets, made on first use and kept while
  // the store is open.
  HllCounters& hll_counters() const;
  // The tally, made zeroed on first use.
  TallySketch& tally() const;

  // ---- opening (open.cpp) ----

  enum class OpenMode { writable, read_only };
  // Makes or opens the database in `db_dir` and brings it to a consistent
  // state; run by the holder of the database lock before any other thread
  // uses the store. Read-only opens recover nothing and write nothing.
  static Result<std::shared_ptr<Store>> open(const std::string& db_dir, uint64_t map_size, StoreSettings settings,
                                             OpenMode mode, Host& host);
  static Result<std::shared_ptr<Store>> open(const std::string& db_dir, uint64_t map_size, StoreSettings settings,
                                             OpenMode mode);

 private:
  // Sets a test's store up (tests/support/store_access.h).
  friend class StoreTestAccess;

  static Result<std::shared_ptr<Store>> open_read_only(const std::string& db_dir, uint64_t map_size,
                                                       StoreSettings settings);

  // ---- the memtable: synchronises itself (memtable.h) ----
  // The column list is built from `tables`.
  Memtable memtable_;

  // ---- the JSON cache: synchronises itself (json_cache.h) ----
  mutable JsonCache json_cache_;

  // ---- queued deletions hidden from readers: any thread loads, the writer
  // thread swaps; the slot's own lock ----
  SharedSlot<const PendingMatcher> matcher_;

  // ---- the checkpoint side: dir_ and boot_id_ constant after open; the
  // checkpointer is driven by whoever holds the write transactions (opening,
  // then the writer thread) ----
  // The database directory and the machine's boot id, for checkpoints.
  std::string dir_;
  std::optional<std::string> boot_id_;
  // Null when this store takes no checkpoints (read-only opens, tests).
  std::unique_ptr<Checkpointer> checkpointer_;

  // ---- the headers file: the pointer constant after open (the file
  // synchronises itself); headers_filed_ the writer thread's ----
  // The events' headers file; null when the store has none.
  std::shared_ptr<HeadersFile> headers_;
  std::atomic<bool> headers_filed_{true};

  // ---- the deletion filter (DeletionFilterSlot) ----
  DeletionFilterSlot deletion_filter_slot_;

  // ---- tallies and HyperLogLog: made once, then synchronising themselves
  // (hll_store.h) ----
  struct HllCountersFree {
    void operator()(HllCounters* c) const;
  };
  mutable std::once_flag hll_once_;
  mutable std::unique_ptr<HllCounters, HllCountersFree> hll_counters_;

  // ---- web of trust and ranking: constant after open (settings_) or set
  // before the writer thread starts (derived_) ----
  StoreSettings settings_;
  std::shared_ptr<DerivedData> derived_;

  // ---- the writer thread's: set up before it starts, then changed by it
  // alone; the seqs being swept under their mutex ----
  // Started by the first batch transaction; null until then or when it can't be.
  std::shared_ptr<RecordsWriter> records_writer_;
  bool records_writer_tried_ = false;
  std::shared_ptr<DeletionQueue> deletions_;
  // Records listed in unlinked may wait for the forget phase.
  bool unlinked_pending_ = true;
  bool large_merges_ = false;
  // Past every seq handed out in this process. Events go live before their
  // commit, so a seq of an abandoned transaction may have been seen and is
  // never handed out again, though meta "next_seq" went back with it.
  uint64_t next_seq_floor_ = 0;
  // Every seq from this one up that holds an event was handed out by
  // store_record since the store opened, so its entries are index_entries
  // under these settings (another process's seqs, or a change of
  // indexed_tags, would break that); 0 before the first. Writer thread only.
  uint64_t own_seqs_from_ = 0;
  // ---- the online repack's flag: any thread, by atomic exchange ----
  std::atomic<uint8_t> repacking_{0};
  // ---- the writer's marks: made with the store; atomics the writer thread
  // alone moves, the waiters under the marks' own mutex ----
  const std::unique_ptr<WriteMarks> write_marks_;
  // The seqs the deletion worker is removing right now; remove_event leaves
  // them alone when asked to consult it.
  Mutex sweeping_mu_;
  std::shared_ptr<const SeqSet> sweeping_ GUARDED_BY(sweeping_mu_);
  // ---- deletions queued in the open write transaction: their own lock ----
  UncommittedDeletions uncommitted_deletions_;
};

// Deletes the records at or above meta "next_seq", which no commit of "main"
// ever referred to, and their header slots (opening, and the writer after a
// failed batch); next_seq.
Result<uint64_t> drop_uncommitted_records(Store& store);

// The seven memtable columns of these tables, in column order.
ColumnList columns_of(const Tables& tables);

// meta "next_seq" in a read transaction of its own (read_next_seq): absent 1;
// a damaged value is logged and refused (MDB_CORRUPTED), never taken as 0.
LmdbResult<uint64_t> current_next_seq(const Store& store);
// The same in a transaction already begun.
LmdbResult<uint64_t> next_seq_in(const Store& store, Txn& txn);

// With the checkpoint lock held and no checkpoint thread running: syncs the
// events' headers file ("Could not sync the events' headers") and takes a
// checkpoint of the environments as they are now.
Status checkpoint_now_locked(Store& store);

// Meta "next_seq": 1 when absent. The inner error refuses a value of any
// length but 8, naming the database's data file and the bytes: counting from
// 0 or 1 again would overwrite or drop stored events.
LmdbResult<Result<uint64_t>> read_next_seq(Txn& txn, const Tables& tables, const std::string& db_dir);

// `dir`/`name`.N, N the system clock's nanoseconds since the Unix epoch: the
// name an old file takes in repack-old.
std::string old_file_name(const std::string& dir, std::string_view name);

// Moves the regular files of `from_dir` but its lock file into
// `env_dir`/repack-old, each under its name, a dot and the time in
// nanoseconds; the paths they have now.
Result<std::vector<std::string>> retire_to_repack_old(const std::string& env_dir, const std::string& from_dir);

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

}  // namespace kavro
