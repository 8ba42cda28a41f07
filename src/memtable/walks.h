// Bounded walks of one key's values through a transaction and a memtable
// view (LMDB merged with the layers, each value once, in either direction),
// and the layers' share of an index key listing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memtable/memtable.h"

namespace kavro {

// The bounds of a walk, both included. A value is compared with a bound on
// the bound's length: it is at or above `lo` when it is not below it
// bytewise, and at or below `hi` when its first |hi| bytes are not above
// `hi`, so that a 10-byte bound (created_at, seq) takes in a 12-byte value
// that carries a kind after them. Bounds hold at most 15 bytes.
struct ValueBounds {
  std::optional<std::string> lo;
  std::optional<std::string> hi;
};

// One batch of a key's values as the layers decide them: each value the
// newest layer that decides it says is present or deleted, in scan order.
// Every value a layer decides between the batch's bounds and `cut_off` is in
// it; `cut` says that values beyond `cut_off` may follow.
struct DecidedValue {
  SlotValue value;
  bool present = false;
};
struct DecidedBatch {
  std::vector<DecidedValue> values;
  bool cut = false;
  SlotValue cut_off;
};
// Reads at most about n values a layer, under each layer's read lock for the
// batch only.
DecidedBatch read_decided(const MemtableView& view, uint8_t col, std::string_view key, const RangeBound& start,
                          const RangeBound& end, size_t n, bool descending);

// One key's values of a duplicate-sorted table in one direction between
// bounds, as the transaction sees them with `view` (null: LMDB alone): a value
// a layer holds comes once, from the layer; an LMDB value a layer deleted is
// left out. When no layer holds the key, LMDB alone is read. Must not outlive
// its transaction; the LMDB cursor closes with it.
class ValueCursor {
 public:
  static LmdbResult<ValueCursor> open(Txn& txn, const MemtableView* view, Table table, std::string_view key,
                                      const ValueBounds& bounds, bool descending);
  // The same, merging with the layers of `merge_column` when given (the
  // caller found that a layer holds the key) and reading LMDB alone when not.
  static LmdbResult<ValueCursor> open_with(Txn& txn, const MemtableView* view, Table table, std::string_view key,
                                           const ValueBounds& bounds, bool descending,
                                           std::optional<uint8_t> merge_column);

  // The next value; none past the last. A value from a layer stays valid
  // until the next call, one from LMDB while the transaction lives.
  LmdbResult<std::optional<std::string_view>> next();

 private:
  ValueCursor(Cursor lmdb, bool descending) : lmdb_(std::move(lmdb)), descending_(descending) {}
  LmdbStatus position(std::string_view key);
  LmdbStatus step();
  void take(const std::optional<KeyValue>& found);
  bool in_range(std::string_view v) const;
  void refill();

  Cursor lmdb_;
  bool descending_;
  std::optional<std::string> lo_, hi_;
  // The LMDB side's value to give next, within the bounds.
  std::optional<std::string_view> lmdb_value_;

  // The layers' side, when merging.
  const MemtableView* view_ = nullptr;
  uint8_t column_ = 0;
  std::string key_;
  RangeBound start_, end_;
  size_t batch_size_ = kFirstBatch;
  DecidedBatch batch_;
  size_t at_ = 0;
  SlotValue given_;
};

// The cursor of a newest-first index walk: it stands on the greatest value
// not above `start`, in LMDB merged with the transaction's memtable view.
inline LmdbResult<ValueCursor> seek_values_desc(Txn& txn, Table table, std::string_view key, std::string_view start) {
  return ValueCursor::open(txn, txn.memtable_view(), table, key, ValueBounds{std::nullopt, std::string(start)}, true);
}
// Its next value, greatest first; none at the end.
inline LmdbResult<std::optional<std::string_view>> next_value_desc(ValueCursor& cursor) { return cursor.next(); }

// Appends the keys of column `col` that some layer of the view holds at or
// after `start` and beginning with `prefix`, with a value slot in force at
// the view's commit, leaving out the keys a layer's merge has already written
// into LMDB. Unsorted; a key held by several layers comes once a layer.
void layer_index_keys(const MemtableView& view, uint8_t col, std::string_view start, std::string_view prefix,
                      std::vector<std::string>& out);

}  // namespace kavro
