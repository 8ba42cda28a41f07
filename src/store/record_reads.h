// Reads of stored events shared by the whole relay, inside a caller's
// transaction: records by seq, whether clients may see them, current
// versions, and index keys read through the memtable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/unix_now.h"
#include "lmdb/lmdb.h"
#include "memtable/memtable.h"
#include "record/record.h"
#include "tables/tables.h"

namespace kavro {

class PendingMatcher;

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

// The record under `seq` (not decoded), borrowed from the transaction; none
// when absent or unlinked.
LmdbResult<std::optional<std::string_view>> linked_record(const Tables& tables, Txn& txn, uint64_t seq);
// A copy of the record under `seq` (not decoded); none when absent or unlinked.
LmdbResult<std::optional<std::string>> record_by_seq(const Tables& tables, Txn& txn, uint64_t seq);
// Whether the record is the current version of its address (true for kinds
// that have none).
LmdbResult<bool> is_current_version(const Tables& tables, Txn& txn, uint64_t seq, const RecordView& record);
// A key's value as the transaction sees it, the memtable's unmerged changes first.
LmdbResult<StoredValue> get_with_memtable(Txn& txn, Table table, std::string_view key);
// The seq of the pubkey's current kind 0 profile.
LmdbResult<std::optional<uint64_t>> profile_seq(Txn& txn, Table replaceable, const uint8_t* pubkey32);

// The header of a linked record under `seq` when clients may see it at `now`:
// it decodes, hasn't expired (live while now is below the expiration) and no
// queued deletion of `matcher` hides it.
std::optional<RecordView> live_view(std::string_view record, uint64_t seq, uint32_t now,
                                    const PendingMatcher& matcher);

// The parts one after the other, as one new key (the composite keys of the
// index, engagement, zap and rank tables).
std::string concat_key(std::string_view a, std::string_view b);
std::string concat_key(std::string_view a, std::string_view b, std::string_view c);

// The highest value under the key of a duplicate-sorted table that is not
// above `bound`, as the transaction sees it (the memtable's layers merged).
LmdbResult<std::optional<std::string>> last_value(Txn& txn, Table table, std::string_view key,
                                                  std::string_view bound);

}  // namespace kavro
