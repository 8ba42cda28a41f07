// The store: the opened database that every reader shares and the writer
// thread alone writes, and its transactions. A read sees LMDB and the
// memtable as of meta "commit"; a write works under the next commit number
// and its commit files the memtable changes it made.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/writer_thread.h"
#include "lmdb/lmdb.h"
#include "record/record.h"
#include "store/counters.h"
#include "store/guards.h"
#include "store/insert_outcome.h"
#include "store/settings.h"
#include "store/side_files.h"
#include "store/store_deletions.h"
#include "store/writer_state.h"
#include "tables/tables.h"

namespace kavro {

class DerivedData;
struct DerivedPrep;
class Host;
class JsonCache;
class Memtable;
struct MemtableTable;
struct ReplacedVersion;
class WriteMarks;
class WriteTxn;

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

  // ---- the parts, as other modules reach them ----

  // Synchronises itself; memtable.h says which calls are the writer thread's.
  Memtable& memtable() { return *memtable_; }
  const Memtable& memtable() const { return *memtable_; }
  // The rendered JSON of recently served events; synchronises itself.
  JsonCache& json_cache() const { return *json_cache_; }
  // Queued deletions, the deletion filter and the queue (store_deletions.h).
  StoreDeletions& deletions() { return deletions_; }
  const StoreDeletions& deletions() const { return deletions_; }
  // The directory, boot id, headers file and checkpoints (side_files.h).
  SideFiles& side_files() { return side_files_; }
  const SideFiles& side_files() const { return side_files_; }
  // The seqs being swept and the repack's flag (guards.h).
  StoreGuards& guards() const { return guards_; }
  // The tally and HyperLogLog offsets (counters.h, hll_store.h).
  StoreCounters& counters() const { return counters_; }
  // The writer thread's seqs and flags (writer_state.h).
  WriterState& writer_state() { return writer_state_; }
  const WriterState& writer_state() const { return writer_state_; }
  const StoreSettings& settings() const { return settings_; }
  // The search and ranking side, or null; the writer thread calls it.
  DerivedData* derived() const { return settings_.derived.get(); }
  // The writer's in-flight and published marks; any thread reads them and
  // waits on them, the writer thread moves them (write_marks.h).
  WriteMarks& write_marks() const { return *write_marks_; }

  // ---- transactions (meta "next_seq" and a checkpoint taken at once: the
  // functions after the class) ----
  LmdbResult<Txn> begin_read() const;
  LmdbResult<WriteTxn> begin_write() REQUIRES(writer_thread);
  // The events records go to the records writer; begin_write without one.
  LmdbResult<WriteTxn> begin_batch_txn() REQUIRES(writer_thread);
  // The last checkpoint, after a running one has ended.
  Status close();
  // Makes meta "next_seq" at least `target` in a write transaction of its
  // own; it never lowers it. A damaged stored value is refused, never read
  // as 0 (read_next_seq); the LMDB errors are returned.
  Status raise_next_seq(uint64_t target) REQUIRES(writer_thread);

  // ---- reading records (the reads without the store's state: record_reads.h) ----

  // The record under `seq` when clients may see it: stored, not unlinked, not
  // expired, not hidden by a queued deletion. Borrows from the transaction.
  LmdbResult<std::optional<RecordView>> live_record(Txn& txn, uint64_t seq) const;
  // The same, at a given time (whole seconds since 1970).
  LmdbResult<std::optional<RecordView>> live_record_at(Txn& txn, uint64_t seq, uint32_t now) const;

  // ---- inserting (insert.cpp; its steps: index_entries.h, versions.h) ----

  // Stores one encoded record in the writer's transaction. `entries`: the
  // index entries computed beforehand, or null. Seqs taken out of the indexes
  // or removed are appended to `removed`. `shared`: the buffer `record` is,
  // when the caller shares one (then the record is not copied to be written).
  // `prepared`: what the ranking side worked out before the write was queued.
  InsertOutcome insert(WriteTxn& wtxn, std::string_view record, const std::vector<IndexEntry>* entries,
                       uint32_t now, std::vector<uint64_t>& removed, const SharedBytes& shared = nullptr,
                       const DerivedPrep* prepared = nullptr) REQUIRES(writer_thread);

  // ---- lookups for readers (lookups.cpp) ----

  // The seq the ids index gives this 32-byte id (memtable included); none when
  // absent or when the value names no event.
  LmdbResult<std::optional<uint64_t>> seq_of_id(Txn& txn, const uint8_t* id32) const;
  // The signature of the live stored event with this id.
  LmdbResult<std::optional<std::array<uint8_t, 64>>> get_by_id(Txn& txn, const uint8_t* id32) const;

  // ---- removing (remove.cpp; unindexing and relinking: remove.h) ----

  // Unindexes the event and lists it in unlinked; false when it isn't stored
  // or the deletion worker is removing it (with `consult_sweeping`).
  LmdbResult<bool> remove_event(WriteTxn& wtxn, uint64_t seq, bool consult_sweeping,
                                const ReplacedVersion* replaced = nullptr) REQUIRES(writer_thread);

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

  // ---- the memtable: synchronises itself (memtable.h); made with the store,
  // its column list built from `tables` ----
  const std::unique_ptr<Memtable> memtable_;

  // ---- the JSON cache: made with the store, synchronises itself (json_cache.h) ----
  const std::unique_ptr<JsonCache> json_cache_;

  // ---- the deletion side: each part its own owner (store_deletions.h) ----
  StoreDeletions deletions_;

  // ---- the side files: set up by opening; the checkpointer and records
  // writer driven by whoever holds the write transactions (side_files.h) ----
  SideFiles side_files_;

  // ---- tallies and HyperLogLog: made once, then synchronising themselves ----
  mutable StoreCounters counters_;

  // ---- web of trust and ranking, the ranking side among them: constant
  // after open ----
  StoreSettings settings_;

  // ---- the writer thread's: set up before it starts, then changed by it
  // alone (writer_state.h) ----
  WriterState writer_state_;

  // ---- the seqs being swept (under their mutex) and the repack's flag
  // (atomic): any thread (guards.h) ----
  mutable StoreGuards guards_;

  // ---- the writer's marks: made with the store; atomics the writer thread
  // alone moves, the waiters under the marks' own mutex ----
  const std::unique_ptr<WriteMarks> write_marks_;
};

// Deletes the records at or above meta "next_seq", which no commit of "main"
// ever referred to, and their header slots (opening, and the writer after a
// failed batch); next_seq.
Result<uint64_t> drop_uncommitted_records(Store& store) REQUIRES(writer_thread);

// The seven memtable columns of these tables, in column order (memtable.h's
// ColumnList).
std::shared_ptr<const std::vector<MemtableTable>> columns_of(const Tables& tables);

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
  WriteTxn(Store& store, Txn txn, uint64_t commit) REQUIRES(writer_thread);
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
  LmdbStatus commit() REQUIRES(writer_thread);
  void abort() REQUIRES(writer_thread);

 private:
  // abort() for the destructor, which can't state what its thread holds:
  // only the writer makes a WriteTxn (the constructor requires it), so only
  // it ends one.
  void abort_unchecked() NO_THREAD_SAFETY_ANALYSIS;

  Store* store_;
  std::optional<Txn> txn_;
  uint64_t commit_;
};

}  // namespace kavro
