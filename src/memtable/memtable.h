// The memtable: recent changes to the seven index tables, kept in memory in
// layers (newest first) instead of being written into LMDB at once. The writer
// records each index put and deletion here; readers see LMDB and the layers as
// of their own commit number; a background merge later moves whole frozen
// layers into LMDB.
//
// The writer stages a commit's changes per column and publishes them into the
// open layer at its commit, under one hold of the column's write lock (a
// commit with more than kPublishBatch changes to a column takes it once for
// each that many), so that a reader of the column waits for the writer at
// most once a commit or that many changes, not at every value put: a reader
// put to sleep on the lock takes long to wake. Slots of a commit a reader's
// snapshot doesn't hold are no part of its answers, so when they are
// published changes nothing for it. The writer's own reads (views it pinned
// for its commit) publish the column they read first, and so see everything
// it wrote.
//
// Lock order (never take an earlier lock while holding a later one):
//   1. Memtable::merge_mu_          (the merge slot)
//   2. LayerTable::mu               (one column table of one layer; a reader
//                                    may hold the same column in several
//                                    layers, always taken newest layer first)
//   3. LayerTable::pending_mu       (facets only; taken inside its table lock)
//   4. Layer::marks_mu              (a layer's merge marks)
// Only the writer thread changes the layers: it may read them without locks.
// The layer list's slot mutex is a leaf too (held only to copy the pointer).
// The writer holds at most one column write lock at a time.
//
// Readers load the layer list before their LMDB transactions begin, so a layer
// merged meanwhile is still in their list; its merged_at then tells them it is
// in their snapshot only when their commit number has reached it.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <compare>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/functional/function_ref.h>

#include "base/shared_slot.h"
#include "base/spin_shared_mutex.h"
#include "base/thread_annotations.h"
#include "base/writer_thread.h"
#include "lmdb/lmdb.h"

namespace kavro {

struct Tables;

inline constexpr uint64_t kCommitMax = UINT64_MAX;
inline constexpr size_t kColumnCount = 7;
inline constexpr uint8_t kColumnIds = 0, kColumnTags = 5, kColumnFacets = 6;
// A view position's column when none of the layer is merged for it.
inline constexpr uint8_t kNoColumn = 0xFF;
// The most staged changes published under one hold of their column's write
// lock (a few microseconds of work, more where the puts touch fresh memory):
// a large commit (a batch of thousands of events, a bulk import, the replay
// at open) lets readers in between instead of keeping them waiting for all of
// it. Readers spin for the lock (base/spin_shared_mutex.h), so a hold this
// short costs a reader about its length; a thousand changes a hold kept
// readers of the column at a p99 near a millisecond while the writer
// published.
inline constexpr size_t kPublishBatch = 16;

// A value of at most 15 bytes: the bytes, zero padding, the length in byte 15.
// Bytewise order, which for values of one length is LMDB's order.
struct SlotValue {
  std::array<unsigned char, 16> bytes{};

  // A value of 16 bytes or more is a broken invariant ("a value too long to keep").
  static SlotValue of(std::string_view value);
  size_t size() const { return bytes[15]; }
  std::string_view view() const { return {reinterpret_cast<const char*>(bytes.data()), size()}; }

  // Bytewise order as two big-endian words, compared inline: the value lists
  // compare on every put, and a call to memcmp per comparison was most of it.
  friend bool operator==(const SlotValue& a, const SlotValue& b) {
    return a.word(0) == b.word(0) && a.word(8) == b.word(8);
  }
  friend std::strong_ordering operator<=>(const SlotValue& a, const SlotValue& b) {
    uint64_t ah = a.high(), bh = b.high();
    if (ah != bh) return ah <=> bh;
    return a.low() <=> b.low();
  }

 private:
  uint64_t word(size_t at) const {
    uint64_t w;
    std::memcpy(&w, bytes.data() + at, 8);
    return w;
  }
  uint64_t high() const { return __builtin_bswap64(word(0)); }
  uint64_t low() const { return __builtin_bswap64(word(8)); }
};

// from: the commit that put the value, 0 when it was there before this layer
// saw it. to: the commit that deleted it, kCommitMax while it is not deleted.
struct SlotRange {
  uint64_t from = 0;
  uint64_t to = kCommitMax;
};

struct ValueSlot {
  SlotValue value;
  SlotRange range;
};

enum class SlotState : uint8_t { deleted = 0, present = 1, undecided = 2 };

inline SlotState slot_state(uint64_t from, uint64_t to, uint64_t c) {
  if (to <= c) return SlotState::deleted;
  if (from >= 1 && from <= c) return SlotState::present;
  return SlotState::undecided;
}

// What the slot adds to the key's count as of commit c.
inline int64_t count_change(uint64_t from, uint64_t to, uint64_t c) {
  if (to <= c) return from == 0 ? -1 : 0;
  return (from >= 1 && from <= c) ? 1 : 0;
}

using SharedKey = std::shared_ptr<const std::string>;

// One column of one layer (memtable/layer.h).
struct LayerTable;
class Memtable;

// Every key of a lower column, and every key up to and including `key` in
// `column`, is in LMDB as of `commit`.
struct MergeMark {
  uint64_t commit = 0;
  uint8_t column = 0;
  SharedKey key;
};

struct Layer {
  Layer();
  ~Layer();
  std::array<std::unique_ptr<LayerTable>, kColumnCount> tables;
  // kCommitMax until the merge that finished this layer committed; then its commit.
  std::atomic<uint64_t> merged_at{kCommitMax};
  mutable SharedMutex marks_mu;
  std::vector<MergeMark> marks GUARDED_BY(marks_mu);  // oldest first
  // Slots created in this layer; changed only by the writer (relaxed).
  std::atomic<uint64_t> slot_count{0};
};

using LayerPtr = std::shared_ptr<Layer>;
using LayerList = std::vector<LayerPtr>;  // newest first, never empty
using LayerListPtr = std::shared_ptr<const LayerList>;

// One index table with a memtable column.
struct MemtableTable {
  Table table;
  uint8_t column = 0;
};
using ColumnList = std::shared_ptr<const std::vector<MemtableTable>>;

// What one transaction sees of the memtable.
struct MemtableView {
  struct Position {
    uint8_t column = kNoColumn;
    SharedKey key;
  };
  std::vector<LayerPtr> layers;     // newest first
  std::vector<Position> positions;  // one per layer
  ColumnList tables;
  uint64_t commit = 0;
  // The writer's views: reads through them publish the staged changes they
  // may see. Null for readers.
  Memtable* writer = nullptr;

  // The layers of `list` not yet in the snapshot of commit c, each with the
  // merge progress its snapshot holds.
  static MemtableView pin(const LayerListPtr& list, ColumnList tables, uint64_t c);
  // The column of a table, or none when it has none.
  std::optional<uint8_t> column_of(Table t) const;
  // No layer has any key in the column (positions not looked at).
  bool column_is_empty(uint8_t col) const;
  // Whether layer i is to be consulted for the key (not already merged for this view).
  bool consults(size_t i, uint8_t col, std::string_view key) const;
  // Before a read of the column: its staged changes, if the view may see them,
  // published; before a read of one key, only if that key may be among them.
  void settle(uint8_t col) const;
  void settle(uint8_t col, std::string_view key) const;
  // column_is_empty without settling.
  bool holds_no_keys(uint8_t col) const;
};

// The merge slot's state while a merge is under way (filled in by the merge).
struct MergeState {
  LayerPtr frozen;
  uint64_t bound = 0;
  std::optional<std::pair<uint8_t, SharedKey>> position;
  // The keys of the column being merged, sorted; they point into the frozen layer.
  std::optional<std::pair<uint8_t, std::vector<std::string_view>>> key_list;
};

// Read locks on one column in every layer of a view, newest first.
class LayerReadGuards {
 public:
  LayerReadGuards() = default;
  LayerReadGuards(LayerReadGuards&&) = default;
  LayerReadGuards& operator=(LayerReadGuards&&) = default;
  size_t size() const { return tables_.size(); }
  const LayerTable& table(size_t i) const { return *tables_[i]; }
  void drop() {
    locks_.clear();
    tables_.clear();
  }

 private:
  friend class Memtable;
  std::vector<const LayerTable*> tables_;
  std::vector<std::shared_lock<SpinSharedMutex>> locks_;
};

// A bound of a range read.
struct RangeBound {
  enum Kind : uint8_t { unbounded, included, excluded };
  Kind kind = unbounded;
  SlotValue value;
  static RangeBound none() { return {}; }
  static RangeBound incl(std::string_view v) { return {included, SlotValue::of(v)}; }
  static RangeBound excl(std::string_view v) { return {excluded, SlotValue::of(v)}; }
};

struct RangeBatch {
  std::vector<SlotValue> values;  // in scan order
  bool cut = false;               // a value beyond `cut_off` may exist in some layer
  SlotValue cut_off;
};


class Memtable {
 public:
  explicit Memtable(ColumnList tables);
  Memtable(const Memtable&) = delete;
  Memtable& operator=(const Memtable&) = delete;

  const ColumnList& tables() const { return tables_; }
  LayerListPtr load_layers() const { return layers_.load(); }
  // Replaces the layer list (freezing and finished merges do).
  void publish_layers(LayerListPtr list) REQUIRES(writer_thread) {
    own_layers_ = list;
    layers_.store(std::move(list));
  }
  uint64_t pending_commit() const { return pending_commit_.load(); }
  // The store's commit clears it once LMDB has committed (publishing what is
  // still staged: the store's commit has published it already).
  void clear_pending_commit() REQUIRES(writer_thread) {
    publish();
    pending_commit_.store(0);
  }
  Mutex& merge_mutex() RETURN_CAPABILITY(merge_mu_) { return merge_mu_; }
  std::optional<MergeState>& merge_state_locked() REQUIRES(merge_mu_) { return merge_; }

  // Inside the write transaction of commit c.
  void put(uint8_t col, std::string_view key, std::string_view value, uint64_t c) REQUIRES(writer_thread);
  // The caller deletes only a value it has found under the key.
  void del(uint8_t col, std::string_view key, std::string_view value, uint64_t c) REQUIRES(writer_thread);
  // Asks for the lines where each layer of the view keeps the key, ahead of a
  // delete_if_present of it, so that its misses overlap.
  void prefetch_key(const MemtableView& view, uint8_t col, std::string_view key) const REQUIRES(writer_thread);
  // Whether LMDB holds a value wherever the layers don't decide it: look it
  // up, or the caller knows it does (the value was put and nothing but the
  // layers has deleted it since), which saves a descent into LMDB per value.
  enum class Stored : uint8_t { look_up, known };
  // Deletes the value under the key of table t (column col) when the write
  // transaction sees it there, in the layers or, where they don't decide, in
  // LMDB; whether it did. One lookup of the key in each layer, and one lock.
  LmdbResult<bool> delete_if_present(Txn& txn, const MemtableView& view, Table t, uint8_t col,
                                     std::string_view key, std::string_view value, uint64_t c,
                                     Stored stored = Stored::look_up) REQUIRES(writer_thread);
  // As delete_if_present for old_value, then puts new_value under the key,
  // in the same lookup.
  LmdbResult<bool> replace_if_present(Txn& txn, const MemtableView& view, Table t, uint8_t col,
                                      std::string_view key, std::string_view old_value, std::string_view new_value,
                                      uint64_t c, Stored stored = Stored::look_up) REQUIRES(writer_thread);
  // Publishes the staged changes, then hands over their record for filing.
  std::string take_change_set() REQUIRES(writer_thread);
  // Drops the staged changes and removes the published ones of the pending commit.
  void roll_back() REQUIRES(writer_thread);
  // Puts every staged change into the open layer now.
  void publish() REQUIRES(writer_thread);
  // Only the views of pin() reach it, so only the writer does; it is not
  // marked so because the reads that call it (MemtableView::settle) are the
  // readers' too. Publishes the column's staged changes when the view may see
  // them (it is at or past their commit), and, given a key, the changes may
  // hold that key.
  void publish_for(const MemtableView& view, uint8_t col, const std::string_view* key = nullptr);

  // A view whose reads publish what they may see of the staged changes.
  MemtableView pin(uint64_t c) REQUIRES(writer_thread) {
    MemtableView v = MemtableView::pin(load_layers(), tables_, c);
    v.writer = this;
    return v;
  }

  // Reads through a view.
  static LayerReadGuards read_lock_table(const MemtableView& view, uint8_t col);
  // For reads of that key alone.
  static LayerReadGuards read_lock_table(const MemtableView& view, uint8_t col, std::string_view key);
  static bool lacks_key(const MemtableView& view, uint8_t col, std::string_view key);
  // The value's state by the first n locked layers.
  static SlotState find_value(const MemtableView& view, const LayerReadGuards& locked, size_t n,
                              std::string_view key, const SlotValue& v);
  static RangeBatch read_range(const MemtableView& view, uint8_t col, std::string_view key,
                               const RangeBound& start, const RangeBound& end, size_t n, bool descending);
  // The key's count change over the view's layers.
  static int64_t count_change_of(const MemtableView& view, uint8_t col, std::string_view key);

  // ---- merging (merge.cpp) ----

  // One merge turn in a write transaction of its own, freezing the open layer
  // first when no merge is under way; the number of value slots it examined.
  // budget: the most slots to examine (the first key is always taken whole);
  // kCommitMax for no limit.
  LmdbResult<uint64_t> merge(Environments& envs, const Tables& tables, uint64_t budget) REQUIRES(writer_thread)
      EXCLUDES(merge_mu_);
  // Merges with no limit while the open layer holds slots or a merge is under
  // way; the total examined, or the first error.
  LmdbResult<uint64_t> merge_all(Environments& envs, const Tables& tables) REQUIRES(writer_thread);
  // Puts a new open layer in front and starts merging the previous one, which
  // holds the changes of the commits up to `bound`.
  void freeze(uint64_t bound) REQUIRES(writer_thread) EXCLUDES(merge_mu_);
  // What a committed turn did: finished the layer, or stopped after `key` of `column`.
  struct TurnOutcome {
    bool finished = false;
    uint8_t column = 0;
    SharedKey key;
  };
  void end_merge_turn(TurnOutcome outcome) REQUIRES(writer_thread) EXCLUDES(merge_mu_);
  // At open: replays the filed change sets into the layers and resumes a merge
  // that was under way. Does nothing without a filed table.
  LmdbStatus refile_journal(Environments& envs, const Tables& tables) REQUIRES(writer_thread);
  // Marks the frozen layer merged up to (col, key) for every reader (a commit-0 mark).
  void restore_merge_position(uint8_t col, std::string_view key) REQUIRES(writer_thread) EXCLUDES(merge_mu_);
  // A merge is under way.
  bool is_merging() const EXCLUDES(merge_mu_);
  // The open layer's slot_count.
  uint64_t newest_layer_keys() const;
  // newest_layer_keys, plus 1 while a merge is under way: 0 when nothing waits.
  uint64_t pending_work() const;

 private:
  void write(uint8_t col, std::string_view key, std::string_view value, uint64_t c, bool is_delete)
      REQUIRES(writer_thread);
  void record_change(uint8_t col, std::string_view key, std::string_view value, bool is_delete);
  void publish_column(uint8_t col);
  // Read locks on the column in every layer of the view, nothing published.
  static LayerReadGuards lock_column(const MemtableView& view, uint8_t col);

  // A put or deletion of the staged commit, its key in its column's `keys`.
  struct StagedChange {
    size_t key_at = 0;
    uint16_t key_size = 0;
    bool is_delete = false;
    SlotValue value;
  };
  // A bit per hash of a staged key: a read of a key whose bit is clear needs
  // nothing published (the insert's duplicate check of each event, say).
  static constexpr size_t kStagedKeyBits = 1 << 16;
  struct ColumnStage {
    std::vector<StagedChange> changes;
    std::string keys;
    std::array<uint64_t, kStagedKeyBits / 64> maybe{};
  };
  // Deletes value when the view sees it, then puts *put_value when given.
  LmdbResult<bool> delete_then_put(Txn& txn, const MemtableView& view, Table t, uint8_t col, std::string_view key,
                                   std::string_view value, const std::string_view* put_value, uint64_t c,
                                   Stored stored) REQUIRES(writer_thread);
  static size_t staged_key_bit(std::string_view key) {
    return std::hash<std::string_view>{}(key) & (kStagedKeyBits - 1);
  }

  // Constant after construction.
  ColumnList tables_;
  // Replaced whole under the slot's own lock.
  SharedSlot<const LayerList> layers_;
  std::atomic<uint64_t> pending_commit_{0};
  // Written and read by the writer thread only (the thread of the write
  // transaction), so without locks: the change set of the pending commit, the
  // writer's own copy of the layer list (only it replaces the list), and the
  // staged changes.
  std::string change_set_;
  LayerListPtr own_layers_;
  std::array<ColumnStage, kColumnCount> stage_;
  // The commit of the staged changes, 0 when none are: readers' views check it.
  std::atomic<uint64_t> staged_commit_{0};
  // Guarded by merge_mu_.
  mutable Mutex merge_mu_;
  std::optional<MergeState> merge_ GUARDED_BY(merge_mu_);
};

// Merged reads of a table through a transaction and a view (null: LMDB alone).

// What the layers of a view say about a key's single value before LMDB is asked:
// the value present as of the view's commit, or the values deleted by then
// (an LMDB value among them reads as none).
struct LayerLookup {
  std::optional<SlotValue> value;
  std::vector<SlotValue> deleted;
  bool hides(std::string_view lmdb_value) const;
};
// Nothing from a null view or a table without a column.
LayerLookup memtable_lookup(const MemtableView* view, Table t, std::string_view key);
// The single value of a key (ids).
LmdbResult<std::optional<std::string>> memtable_get(Txn& txn, const MemtableView* view, Table t,
                                                    std::string_view key);
// The number of values under a key of a duplicate-sorted table.
LmdbResult<uint64_t> count_values(Txn& txn, const MemtableView* view, Table t, std::string_view key);
// Calls f(value) for each value under the key, ascending or descending, until
// it returns false; each value once (walks.cpp).
LmdbStatus scan_values(Txn& txn, const MemtableView* view, Table t, std::string_view key, bool descending,
                       absl::FunctionRef<bool(std::string_view)> f);

// The batch sizes of a merged scan: 16 values per layer, doubling to 1024.
inline constexpr size_t kFirstBatch = 16, kLastBatch = 1024;

}  // namespace kavro
