// The inside of a memtable layer: the value slots of a key, the keys of one
// column and their lookup structures. Only the memtable and tests that look at
// its structures include this; the rest of the store sees memtable.h.
#pragma once

#include <absl/container/btree_set.h>
#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>
#include <absl/hash/hash.h>

#include "memtable/memtable.h"

namespace kavro {

// Slots of one key move from the sorted array to sorted chunks once a write
// finds this many in the array.
inline constexpr size_t kArraySlotLimit = 32;
// New facets keys are folded into the ordered set this many at a time.
inline constexpr size_t kPendingFold = 1024;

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

// A key's bytes in its table's arena: the 2-byte length, then the bytes.
// Dereferenced, the key; good as long as the table is.
class LayerKey {
 public:
  explicit LayerKey(const char* at) : at_(at) {}
  std::string_view operator*() const {
    return {at_ + 2, static_cast<size_t>(static_cast<unsigned char>(at_[0]) |
                                         (static_cast<unsigned char>(at_[1]) << 8))};
  }

 private:
  const char* at_;
};

// The key bytes of one table, in blocks that never move. A key rolled back
// leaves its bytes behind until the layer goes.
class KeyArena {
 public:
  LayerKey add(std::string_view key);

 private:
  static constexpr size_t kBlock = 64 << 10;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;
  size_t left_ = 0;
};

struct LayerKeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view k) const { return absl::Hash<std::string_view>{}(k); }
  size_t operator()(LayerKey k) const { return (*this)(*k); }
};
struct LayerKeyEq {
  using is_transparent = void;
  static std::string_view v(std::string_view k) { return k; }
  static std::string_view v(LayerKey k) { return *k; }
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const { return v(a) == v(b); }
};
// Bytewise, a shorter key first when it is a prefix of the other.
struct LayerKeyLess {
  using is_transparent = void;
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const { return LayerKeyEq::v(a) < LayerKeyEq::v(b); }
};

// Entries move when the map grows: nothing keeps a pointer into it across an
// insertion.
using KeyMap = absl::flat_hash_map<LayerKey, KeyEntry, LayerKeyHash, LayerKeyEq>;
using KeySet = absl::btree_set<LayerKey, LayerKeyLess>;
// The kinds of one tags key without its kind; most have one or two, and four
// take no more room than two.
using TagKinds = absl::InlinedVector<uint16_t, 4>;

// One column of one layer. Every field is guarded by mu, except pending_keys,
// guarded by pending_mu (taken inside mu), and the column. Only the writer
// thread changes a table, with mu held alone; it reads the tables without mu,
// where it says so.
struct LayerTable {
  explicit LayerTable(uint8_t col) : column(col) {}
  mutable SpinSharedMutex mu;
  KeyArena arena GUARDED_BY(mu);
  KeyMap keys GUARDED_BY(mu);
  // facets only: keys entered in `keys` since the last fold into key_set.
  mutable Mutex pending_mu;
  std::vector<LayerKey> pending_keys GUARDED_BY(pending_mu);
  // facets: receives pending_keys when they are folded.
  KeySet key_set GUARDED_BY(mu);
  // tags only: hash of a key without its 2-byte kind -> kinds seen, in arrival order.
  absl::flat_hash_map<uint64_t, TagKinds> tag_kinds GUARDED_BY(mu);
  // Constant after construction.
  uint8_t column;

  // With mu held: the entry of a key or null.
  const KeyEntry* find(std::string_view key) const REQUIRES_SHARED(mu);
  KeyEntry* find(std::string_view key) REQUIRES_SHARED(mu);
  // With mu write-held: folds pending_keys into key_set, sorted, dropping
  // duplicates, and empties pending_keys.
  void fold_pending_locked() REQUIRES(mu) EXCLUDES(pending_mu);
  // The merge's ordered keys of a facets table: folds the pending keys (taking
  // mu for writing, since readers read key_set under the read lock) and returns
  // key_set. Only for a frozen layer, which no longer receives keys, so the set
  // stays as returned.
  const KeySet& ordered_keys() EXCLUDES(mu);
};

// tag_kinds is keyed by this hash of a tags key without its kind.
uint64_t tag_prefix_hash(std::string_view prefix);

// With the table locked: the key's entry when layer i of the view holds it
// and has not merged it into the view's LMDB snapshot.
inline const KeyEntry* held_entry(const MemtableView& view, size_t i, const LayerTable& t, std::string_view key)
    REQUIRES_SHARED(t.mu) {
  if (!view.consults(i, t.column, key)) return nullptr;
  return t.find(key);
}
// The same for layer i of `locked`, whose guards hold its table's lock: the
// analysis doesn't follow locks kept in a vector.
inline const KeyEntry* held_entry(const MemtableView& view, const LayerReadGuards& locked, size_t i,
                                  std::string_view key) NO_THREAD_SAFETY_ANALYSIS {
  return held_entry(view, i, locked.table(i), key);
}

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
