// The store: the opened database that every reader shares and the writer
// thread alone writes, and its transactions. A read sees LMDB and the
// memtable as of meta "commit"; a write works under the next commit number
// and its commit files the memtable changes it made.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/shared_slot.h"
#include "lmdb/lmdb.h"
#include "memtable/memtable.h"
#include "pending/spec.h"
#include "record/record.h"
#include "store/tables.h"

namespace kavro {

class RecordsWriter;
class WriteTxn;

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

  // The seven memtable columns of these tables, in column order.
  static ColumnList columns_of(const Tables& tables);

  // ---- transactions ----
  LmdbResult<Txn> begin_read() const;
  LmdbResult<WriteTxn> begin_write();
  // The events records go to the records writer; begin_write without one.
  LmdbResult<WriteTxn> begin_batch_txn();
  // Starts a checkpoint when one is due (first thing of every write transaction).
  void maybe_begin_checkpoint();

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
};

// Now as whole seconds since 1970, capped at 2^32 - 1; a clock before 1970 is 0.
uint32_t unix_now();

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
