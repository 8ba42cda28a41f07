// The memtable: recent changes to the seven index tables, kept in memory in
// layers (newest first) instead of being written into LMDB at once. The writer
// records each index put and deletion here; readers see LMDB and the layers as
// of their own commit number; a background merge later moves whole frozen
// layers into LMDB.
//
// Lock order (never take an earlier lock while holding a later one):
//   1. Memtable::merge_mu_          (the merge slot)
//   2. LayerTable::mu               (one column table of one layer; a reader
//                                    may hold the same column in several
//                                    layers, always taken newest layer first)
//   3. LayerTable::pending_mu       (facets only; taken inside its table lock)
//   4. Layer::marks_mu              (a layer's merge marks)
// The change-set mutex is a leaf: it is released before any table is locked.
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
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <absl/functional/function_ref.h>

#include "base/shared_slot.h"
#include "lmdb/lmdb.h"

namespace kavro {

struct Tables;

inline constexpr uint64_t kCommitMax = UINT64_MAX;
inline constexpr size_t kColumnCount = 7;
inline constexpr uint8_t kColumnIds = 0, kColumnTags = 5, kColumnFacets = 6;
// A view position's column when none of the layer is merged for it.
inline constexpr uint8_t kNoColumn = 0xFF;
// Slots of one key move from the sorted array to sorted chunks once a write
// finds this many in the array.
inline constexpr size_t kArraySlotLimit = 32;
// New facets keys are folded into the ordered set this many at a time.
inline constexpr size_t kPendingFold = 1024;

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

// A sorted run of slots with room for one without an allocation of its own:
// most keys of a layer hold a single value.
class SlotArray {
 public:
  size_t size() const { return heap_.empty() ? one_ : heap_.size(); }
  ValueSlot* begin() { return heap_.empty() ? &inline_ : heap_.data(); }
  ValueSlot* end() { return begin() + size(); }
  const ValueSlot* begin() const { return heap_.empty() ? &inline_ : heap_.data(); }
  const ValueSlot* end() const { return begin() + size(); }
  // The slot of v, or null.
  const SlotRange* find(const SlotValue& v) const;
  // The slot of v, inserted with r when absent; whether it was inserted.
  std::pair<SlotRange*, bool> emplace(const SlotValue& v, SlotRange r);
  template <typename F>
  size_t erase_if(F drop) {
    if (heap_.empty()) {
      if (one_ == 0 || !drop(inline_.value, inline_.range)) return 0;
      one_ = 0;
      return 1;
    }
    size_t before = heap_.size();
    std::erase_if(heap_, [&](ValueSlot& s) { return drop(s.value, s.range); });
    return before - heap_.size();
  }
  void clear() {
    heap_ = {};
    one_ = 0;
  }

 private:
  void insert_at(size_t i, const ValueSlot& slot);

  ValueSlot inline_;
  uint8_t one_ = 0;  // inline_ holds a slot (only while heap_ is empty)
  std::vector<ValueSlot> heap_;
};

// The slots of a key with many values: sorted chunks of at most kChunkSlots,
// with each chunk's greatest value kept in a vector of its own for the search.
// New index values nearly always sort last, so the greatest value is checked
// first and such a value is appended without a search; a value inserted into
// a full chunk splits it where it goes, which keeps chunks that only grow at
// their end full.
class SlotChunks {
 public:
  static constexpr uint32_t kChunkSlots = 64;
  struct Chunk {
    uint32_t size = 0;
    std::array<ValueSlot, kChunkSlots> slots;
  };

  // A position: the chunk and the slot in it; the end is {chunk count, 0}.
  class Iter {
   public:
    Iter(const SlotChunks* s, size_t c, uint32_t i) : s_(s), c_(c), i_(i) {}
    const ValueSlot& operator*() const { return s_->chunks_[c_]->slots[i_]; }
    const ValueSlot* operator->() const { return &**this; }
    Iter& operator++() {
      if (++i_ == s_->chunks_[c_]->size) {
        ++c_;
        i_ = 0;
      }
      return *this;
    }
    Iter& operator--() {
      if (i_ == 0) {
        --c_;
        i_ = s_->chunks_[c_]->size - 1;
      } else {
        --i_;
      }
      return *this;
    }
    bool operator==(const Iter& o) const { return c_ == o.c_ && i_ == o.i_; }
    bool before(const Iter& o) const { return c_ < o.c_ || (c_ == o.c_ && i_ < o.i_); }

   private:
    const SlotChunks* s_;
    size_t c_;
    uint32_t i_;
  };

  size_t size() const { return size_; }
  Iter begin() const { return {this, 0, 0}; }
  Iter end() const { return {this, chunks_.size(), 0}; }
  // The first slot not below v (or above v, when `after`).
  Iter bound(const SlotValue& v, bool after) const;
  const SlotRange* find(const SlotValue& v) const;
  std::pair<SlotRange*, bool> emplace(const SlotValue& v, SlotRange r);
  // Appends slots in ascending order, each above every slot held.
  void push_back(const ValueSlot& s);
  template <typename F>
  size_t erase_if(F drop);

 private:
  // The first chunk whose greatest value is not below v (or above v, when
  // `after`), or the chunk count.
  size_t chunk_of(const SlotValue& v, bool after) const;
  ValueSlot* insert_into(size_t c, uint32_t i, const ValueSlot& s);

  std::vector<std::unique_ptr<Chunk>> chunks_;
  std::vector<SlotValue> last_;  // each chunk's greatest value
  size_t size_ = 0;
};

// The slots of one key in one layer, sorted by value, no value twice: a sorted
// array while small, sorted chunks once it has grown.
class LayerValues {
 public:
  bool in_array() const { return chunks_ == nullptr; }
  size_t size() const { return chunks_ ? chunks_->size() : array_.size(); }
  // Moves the array into chunks (once the array holds kArraySlotLimit or more).
  void spill_if_full();
  // The slot of v, or null.
  const SlotRange* find(const SlotValue& v) const { return chunks_ ? chunks_->find(v) : array_.find(v); }
  // The slot of v, inserted with r when absent; whether it was inserted. The
  // pointer is good until the next insertion.
  std::pair<SlotRange*, bool> emplace(const SlotValue& v, SlotRange r) {
    return chunks_ ? chunks_->emplace(v, r) : array_.emplace(v, r);
  }
  // Removes the slots for which drop(value, range&) holds (it may also change
  // the range of a slot it keeps); how many went.
  template <typename F>
  size_t erase_if(F drop) {
    return chunks_ ? chunks_->erase_if(drop) : array_.erase_if(drop);
  }
  // Calls f(value, range) for each slot in ascending order.
  template <typename F>
  void for_each(F f) const;
  // Calls f(value, range) for the slots within the bounds, in ascending order,
  // or descending when asked; f returns false to stop.
  template <typename F>
  void for_range(const std::optional<SlotValue>& lo, bool lo_incl, const std::optional<SlotValue>& hi,
                 bool hi_incl, bool descending, F f) const;

 private:
  SlotArray array_;
  std::unique_ptr<SlotChunks> chunks_;
};

// Up to 4 (commit, total count change from that commit on), oldest first.
struct CountHistory {
  struct Pair {
    uint64_t commit = 0;
    int64_t delta = 0;
  };
  std::array<Pair, 4> pairs{};
  uint8_t count = 0;
  bool truncated = false;

  void push(uint64_t commit, int64_t delta);
  const Pair* last() const { return count ? &pairs[count - 1] : nullptr; }
};

struct KeyEntry {
  LayerValues values;
  std::unique_ptr<CountHistory> history;  // kept apart: few keys have one
  // Slots created here with from 0: this layer may hide LMDB's or older layers' values.
  uint32_t stored_deletions = 0;
};

using SharedKey = std::shared_ptr<const std::string>;

struct SharedKeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
  size_t operator()(const SharedKey& k) const { return (*this)(std::string_view(*k)); }
};
struct SharedKeyEq {
  using is_transparent = void;
  static std::string_view v(std::string_view k) { return k; }
  static std::string_view v(const SharedKey& k) { return *k; }
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const { return v(a) == v(b); }
};
// Bytewise, a shorter key first when it is a prefix of the other.
struct SharedKeyLess {
  using is_transparent = void;
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const { return SharedKeyEq::v(a) < SharedKeyEq::v(b); }
};

using KeyMap = std::unordered_map<SharedKey, KeyEntry, SharedKeyHash, SharedKeyEq>;
using KeySet = std::set<SharedKey, SharedKeyLess>;

// One column of one layer. Every field is guarded by mu, except pending_keys,
// guarded by pending_mu (taken inside mu).
struct LayerTable {
  explicit LayerTable(uint8_t col) : column(col) {}
  mutable std::shared_mutex mu;
  KeyMap keys;
  // facets only: keys entered in `keys` since the last fold into key_set.
  mutable std::mutex pending_mu;
  std::vector<SharedKey> pending_keys;
  // facets: receives pending_keys when they are folded.
  KeySet key_set;
  // tags only: hash of a key without its 2-byte kind -> kinds seen, in arrival order.
  std::unordered_map<uint64_t, std::vector<uint16_t>> tag_kinds;
  uint8_t column;

  // With mu held: the entry of a key or null.
  const KeyEntry* find(std::string_view key) const;
  KeyEntry* find(std::string_view key);
  // With mu write-held: folds pending_keys into key_set, sorted, dropping
  // duplicates, and empties pending_keys.
  void fold_pending_locked();
  // The merge's ordered keys of a facets table: folds the pending keys (taking
  // mu for writing, since readers read key_set under the read lock) and returns
  // key_set. Only for a frozen layer, which no longer receives keys, so the set
  // stays as returned.
  const KeySet& ordered_keys();
};

// tag_kinds is keyed by this hash of a tags key without its kind.
uint64_t tag_prefix_hash(std::string_view prefix);

// Every key of a lower column, and every key up to and including `key` in
// `column`, is in LMDB as of `commit`.
struct MergeMark {
  uint64_t commit = 0;
  uint8_t column = 0;
  SharedKey key;
};

struct Layer {
  Layer();
  std::array<std::unique_ptr<LayerTable>, kColumnCount> tables;
  // kCommitMax until the merge that finished this layer committed; then its commit.
  std::atomic<uint64_t> merged_at{kCommitMax};
  mutable std::shared_mutex marks_mu;
  std::vector<MergeMark> marks;  // oldest first, guarded by marks_mu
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

  // The layers of `list` not yet in the snapshot of commit c, each with the
  // merge progress its snapshot holds.
  static MemtableView pin(const LayerListPtr& list, ColumnList tables, uint64_t c);
  // The column of a table, or none when it has none.
  std::optional<uint8_t> column_of(Table t) const;
  // No layer has any key in the column (positions not looked at).
  bool column_is_empty(uint8_t col) const;
  // Whether layer i is to be consulted for the key (not already merged for this view).
  bool consults(size_t i, uint8_t col, std::string_view key) const;
};

// The merge slot's state while a merge is under way (filled in by the merge).
struct MergeState {
  LayerPtr frozen;
  uint64_t bound = 0;
  std::optional<std::pair<uint8_t, SharedKey>> position;
  std::optional<std::pair<uint8_t, std::vector<SharedKey>>> key_list;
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
  std::vector<std::shared_lock<std::shared_mutex>> locks_;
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
  void publish_layers(LayerListPtr list) { layers_.store(std::move(list)); }
  uint64_t pending_commit() const { return pending_commit_.load(); }
  // The store's commit clears it once LMDB has committed.
  void clear_pending_commit() { pending_commit_.store(0); }
  std::mutex& merge_mutex() { return merge_mu_; }
  std::optional<MergeState>& merge_state_locked() { return merge_; }

  // Writer thread only, inside the write transaction of commit c.
  void put(uint8_t col, std::string_view key, std::string_view value, uint64_t c);
  // The caller deletes only a value it has found under the key.
  void del(uint8_t col, std::string_view key, std::string_view value, uint64_t c);
  std::string take_change_set();
  void roll_back();

  MemtableView pin(uint64_t c) const { return MemtableView::pin(load_layers(), tables_, c); }

  // Reads through a view.
  static LayerReadGuards read_lock_table(const MemtableView& view, uint8_t col);
  static bool lacks_key(const MemtableView& view, uint8_t col, std::string_view key);
  // The value's state by the first n locked layers.
  static SlotState find_value(const MemtableView& view, const LayerReadGuards& locked, size_t n,
                              std::string_view key, const SlotValue& v);
  static RangeBatch read_range(const MemtableView& view, uint8_t col, std::string_view key,
                               const RangeBound& start, const RangeBound& end, size_t n, bool descending);
  // The key's count change over the view's layers.
  static int64_t count_change_of(const MemtableView& view, uint8_t col, std::string_view key);

  // ---- merging (merge.cpp); writer thread only ----

  // One merge turn in a write transaction of its own, freezing the open layer
  // first when no merge is under way; the number of value slots it examined.
  // budget: the most slots to examine (the first key is always taken whole);
  // kCommitMax for no limit.
  LmdbResult<uint64_t> merge(Environments& envs, const Tables& tables, uint64_t budget);
  // Merges with no limit while the open layer holds slots or a merge is under
  // way; the total examined, or the first error.
  LmdbResult<uint64_t> merge_all(Environments& envs, const Tables& tables);
  // Puts a new open layer in front and starts merging the previous one, which
  // holds the changes of the commits up to `bound`.
  void freeze(uint64_t bound);
  // What a committed turn did: finished the layer, or stopped after `key` of `column`.
  struct TurnOutcome {
    bool finished = false;
    uint8_t column = 0;
    SharedKey key;
  };
  void end_merge_turn(TurnOutcome outcome);
  // At open: replays the filed change sets into the layers and resumes a merge
  // that was under way. Does nothing without a filed table.
  LmdbStatus refile_journal(Environments& envs, const Tables& tables);
  // Marks the frozen layer merged up to (col, key) for every reader (a commit-0 mark).
  void restore_merge_position(uint8_t col, std::string_view key);
  // A merge is under way.
  bool is_merging() const;
  // The open layer's slot_count.
  uint64_t newest_layer_keys() const;
  // newest_layer_keys, plus 1 while a merge is under way: 0 when nothing waits.
  uint64_t pending_work() const;

 private:
  void write(uint8_t col, std::string_view key, std::string_view value, uint64_t c, bool is_delete);

  ColumnList tables_;
  SharedSlot<const LayerList> layers_;
  std::atomic<uint64_t> pending_commit_{0};
  std::mutex change_mu_;  // leaf lock
  std::string change_set_;
  mutable std::mutex merge_mu_;
  std::optional<MergeState> merge_;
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

// ---------------------------------------------------------------------------
// Templates

template <typename F>
size_t SlotChunks::erase_if(F drop) {
  size_t n = 0;
  size_t kept_chunks = 0;
  for (size_t c = 0; c < chunks_.size(); ++c) {
    Chunk& ch = *chunks_[c];
    uint32_t kept = 0;
    for (uint32_t i = 0; i < ch.size; ++i) {
      if (drop(ch.slots[i].value, ch.slots[i].range)) continue;
      ch.slots[kept++] = ch.slots[i];
    }
    n += ch.size - kept;
    ch.size = kept;
    if (kept == 0) continue;
    last_[kept_chunks] = ch.slots[kept - 1].value;
    chunks_[kept_chunks++] = std::move(chunks_[c]);
  }
  chunks_.resize(kept_chunks);
  last_.resize(kept_chunks);
  size_ -= n;
  return n;
}

template <typename F>
void LayerValues::for_each(F f) const {
  if (chunks_) {
    for (auto it = chunks_->begin(), e = chunks_->end(); it != e; ++it) f(it->value, it->range);
  } else {
    for (const auto& s : array_) f(s.value, s.range);
  }
}

template <typename F>
void LayerValues::for_range(const std::optional<SlotValue>& lo, bool lo_incl, const std::optional<SlotValue>& hi,
                            bool hi_incl, bool descending, F f) const {
  auto visit = [&](auto first, auto last) {
    if (!descending) {
      for (auto it = first; it != last; ++it)
        if (!f(it->value, it->range)) return;
    } else {
      for (auto it = last; it != first;) {
        --it;
        if (!f(it->value, it->range)) return;
      }
    }
  };
  // An inverted or empty range (callers never pass one) selects nothing.
  if (lo && hi && (*lo > *hi || (*lo == *hi && !(lo_incl && hi_incl)))) return;
  if (chunks_) {
    auto first = !lo ? chunks_->begin() : chunks_->bound(*lo, !lo_incl);
    auto last = !hi ? chunks_->end() : chunks_->bound(*hi, hi_incl);
    if (!first.before(last)) return;
    visit(first, last);
    return;
  }
  auto less = [](const ValueSlot& s, const SlotValue& v) { return s.value < v; };
  auto greater = [](const SlotValue& v, const ValueSlot& s) { return v < s.value; };
  auto first = !lo ? array_.begin()
               : lo_incl ? std::lower_bound(array_.begin(), array_.end(), *lo, less)
                         : std::upper_bound(array_.begin(), array_.end(), *lo, greater);
  auto last = !hi ? array_.end()
              : hi_incl ? std::upper_bound(array_.begin(), array_.end(), *hi, greater)
                        : std::lower_bound(array_.begin(), array_.end(), *hi, less);
  if (first >= last) return;
  visit(first, last);
}

}  // namespace kavro
