// The memtable's layers and the writer's side: puts, deletions, the count
// history, the change set, roll back and pinning views.
#include <algorithm>
#include <cstring>

#include "memtable/layer.h"

namespace kavro {

SlotValue SlotValue::of(std::string_view value) {
  if (value.size() >= 16) invariant_failed("a value too long to keep");
  SlotValue s;
  std::memcpy(s.bytes.data(), value.data(), value.size());
  s.bytes[15] = static_cast<unsigned char>(value.size());
  return s;
}

// ---------------------------------------------------------------------------
// Slots

namespace {

bool value_less(const ValueSlot& s, const SlotValue& v) { return s.value < v; }

}  // namespace

const SlotRange* SlotArray::find(const SlotValue& v) const {
  const ValueSlot* it = std::lower_bound(begin(), end(), v, value_less);
  if (it == end() || it->value != v) return nullptr;
  return &it->range;
}

std::pair<SlotRange*, bool> SlotArray::emplace(const SlotValue& v, SlotRange r) {
  size_t n = size();
  size_t i = n;
  // The greatest first: new values nearly always go last.
  if (n != 0 && !(begin()[n - 1].value < v)) {
    i = static_cast<size_t>(std::lower_bound(begin(), end(), v, value_less) - begin());
    if (begin()[i].value == v) return {&begin()[i].range, false};
  }
  insert_at(i, ValueSlot{v, r});
  return {&begin()[i].range, true};
}

void SlotArray::insert_at(size_t i, const ValueSlot& slot) {
  if (heap_.empty() && one_ == 0) {
    inline_ = slot;
    one_ = 1;
    return;
  }
  if (heap_.empty()) {
    heap_.reserve(4);
    heap_.push_back(inline_);
    one_ = 0;
  }
  heap_.insert(heap_.begin() + static_cast<std::ptrdiff_t>(i), slot);
}

size_t SlotChunks::chunk_of(const SlotValue& v, bool after) const {
  if (last_.empty()) return 0;
  // The greatest first, as in emplace.
  const SlotValue& top = last_.back();
  if (after ? !(v < top) : top < v) return last_.size();
  auto it = after ? std::upper_bound(last_.begin(), last_.end(), v)
                  : std::lower_bound(last_.begin(), last_.end(), v);
  return static_cast<size_t>(it - last_.begin());
}

SlotChunks::Iter SlotChunks::bound(const SlotValue& v, bool after) const {
  size_t c = chunk_of(v, after);
  if (c == chunks_.size()) return end();
  const Chunk& ch = *chunks_[c];
  // The chunk's greatest value is not below v (above it, when `after`): the
  // slot found lies within the chunk.
  const ValueSlot* first = ch.slots.data();
  const ValueSlot* at = after ? std::upper_bound(first, first + ch.size, v,
                                                 [](const SlotValue& x, const ValueSlot& s) { return x < s.value; })
                              : std::lower_bound(first, first + ch.size, v, value_less);
  return {this, c, static_cast<uint32_t>(at - first)};
}

const SlotRange* SlotChunks::find(const SlotValue& v) const {
  Iter it = bound(v, false);
  if (it == end() || it->value != v) return nullptr;
  return &it->range;
}

std::pair<SlotRange*, bool> SlotChunks::emplace(const SlotValue& v, SlotRange r) {
  if (last_.empty() || last_.back() < v) {
    push_back(ValueSlot{v, r});
    Chunk& ch = *chunks_.back();
    return {&ch.slots[ch.size - 1].range, true};
  }
  // Not above the greatest: some chunk's greatest value is not below v.
  size_t c = chunk_of(v, false);
  Chunk& ch = *chunks_[c];
  auto i = static_cast<uint32_t>(std::lower_bound(ch.slots.data(), ch.slots.data() + ch.size, v, value_less) -
                                 ch.slots.data());
  if (ch.slots[i].value == v) return {&ch.slots[i].range, false};
  return {&insert_into(c, i, ValueSlot{v, r})->range, true};
}

ValueSlot* SlotChunks::insert_into(size_t c, uint32_t i, const ValueSlot& s) {
  // i is below the chunk's size: s sorts before the chunk's greatest value.
  ++size_;
  Chunk& ch = *chunks_[c];
  if (ch.size < kChunkSlots) {
    std::copy_backward(ch.slots.begin() + i, ch.slots.begin() + ch.size, ch.slots.begin() + ch.size + 1);
    ch.slots[i] = s;
    ++ch.size;
    return &ch.slots[i];
  }
  // At the front of a full chunk: the end of the previous one if it has
  // room, else a chunk of its own before it, which later values that sort
  // just before this chunk then fill.
  if (i == 0) {
    if (c == 0 || chunks_[c - 1]->size == kChunkSlots) {
      chunks_.insert(chunks_.begin() + static_cast<std::ptrdiff_t>(c), std::make_unique<Chunk>());
      last_.insert(last_.begin() + static_cast<std::ptrdiff_t>(c), SlotValue{});
      ++c;
    }
    Chunk& prev = *chunks_[c - 1];
    prev.slots[prev.size++] = s;
    last_[c - 1] = s.value;
    return &prev.slots[prev.size - 1];
  }
  // Split. Near the end, where values a little out of order land, where s
  // goes: it ends this chunk, which stays nearly full, and the few slots
  // after it start the next. Elsewhere in halves, so that a run of values
  // filling the gaps between others in order leaves chunks half full at worst.
  const uint32_t at = i >= kChunkSlots * 3 / 4 ? i : kChunkSlots / 2;
  auto right = std::make_unique<Chunk>();
  right->size = ch.size - at;
  std::copy(ch.slots.begin() + at, ch.slots.begin() + ch.size, right->slots.begin());
  ch.size = at;
  Chunk* into = i <= at ? &ch : right.get();
  uint32_t j = i <= at ? i : i - at;
  std::copy_backward(into->slots.begin() + j, into->slots.begin() + into->size,
                     into->slots.begin() + into->size + 1);
  into->slots[j] = s;
  ++into->size;
  last_.insert(last_.begin() + static_cast<std::ptrdiff_t>(c), ch.slots[ch.size - 1].value);
  chunks_.insert(chunks_.begin() + static_cast<std::ptrdiff_t>(c) + 1, std::move(right));
  return &into->slots[j];
}

void SlotChunks::push_back(const ValueSlot& s) {
  if (chunks_.empty() || chunks_.back()->size == kChunkSlots) {
    chunks_.push_back(std::make_unique<Chunk>());
    last_.emplace_back();
  }
  Chunk& ch = *chunks_.back();
  ch.slots[ch.size++] = s;
  last_.back() = s.value;
  ++size_;
}

void LayerValues::spill_if_full() {
  if (chunks_ || array_.size() < kArraySlotLimit) return;
  auto m = std::make_unique<SlotChunks>();
  for (const auto& s : array_) m->push_back(s);
  chunks_ = std::move(m);
  array_.clear();
}

void CountHistory::push(uint64_t commit, int64_t delta) {
  if (count == pairs.size()) {
    std::move(pairs.begin() + 1, pairs.end(), pairs.begin());
    --count;
    truncated = true;
  }
  pairs[count++] = Pair{commit, delta};
}

// ---------------------------------------------------------------------------
// Tables and layers

const KeyEntry* LayerTable::find(std::string_view key) const {
  auto it = keys.find(key);
  return it == keys.end() ? nullptr : &it->second;
}

KeyEntry* LayerTable::find(std::string_view key) {
  auto it = keys.find(key);
  return it == keys.end() ? nullptr : &it->second;
}

void LayerTable::fold_pending_locked() {
  MutexLock g(pending_mu);
  std::sort(pending_keys.begin(), pending_keys.end(), LayerKeyLess{});
  for (LayerKey k : pending_keys) key_set.insert(k);
  pending_keys.clear();
}

LayerKey KeyArena::add(std::string_view key) {
  size_t need = key.size() + 2;
  if (need > left_) {
    // A long key gets a block of its own; the current block goes on.
    if (need > kBlock / 4) {
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(need));
      char* at = blocks_.back().get();
      at[0] = static_cast<char>(key.size() & 0xFF);
      at[1] = static_cast<char>(key.size() >> 8);
      std::memcpy(at + 2, key.data(), key.size());
      return LayerKey(at);
    }
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlock));
    next_ = blocks_.back().get();
    left_ = kBlock;
  }
  char* at = next_;
  at[0] = static_cast<char>(key.size() & 0xFF);
  at[1] = static_cast<char>(key.size() >> 8);
  std::memcpy(at + 2, key.data(), key.size());
  next_ += need;
  left_ -= need;
  return LayerKey(at);
}

uint64_t tag_prefix_hash(std::string_view prefix) {
  // FNV-1a: stable across runs and builds, which std::hash need not be.
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char ch : prefix) {
    h ^= ch;
    h *= 0x100000001b3ull;
  }
  return h;
}

Layer::Layer() {
  for (size_t i = 0; i < kColumnCount; ++i) tables[i] = std::make_unique<LayerTable>(static_cast<uint8_t>(i));
}

Layer::~Layer() = default;

Memtable::Memtable(ColumnList tables)
    : tables_(std::move(tables)),
      layers_(std::make_shared<const LayerList>(LayerList{std::make_shared<Layer>()})),
      own_layers_(layers_.load()) {}

// ---------------------------------------------------------------------------
// Writes

namespace {

// A state's share of the key's latest count.
int64_t contribution(SlotRange r) {
  if (r.to == kCommitMax) return 1;
  if (r.from == 0) return -1;
  return 0;
}

bool is_commit(uint64_t x) { return x >= 1 && x < kCommitMax; }

void update_history(KeyEntry& e, uint64_t c, const SlotValue& v, std::optional<SlotRange> old, SlotRange now,
                    bool in_array_before) {
  if (e.history) {
    int64_t m = contribution(now) - (old ? contribution(*old) : 0);
    if (m == 0) return;
    CountHistory& h = *e.history;
    if (h.count && h.pairs[h.count - 1].commit == c) {
      h.pairs[h.count - 1].delta += m;
      return;
    }
    h.push(c, (h.count ? h.pairs[h.count - 1].delta : 0) + m);
    return;
  }
  if (in_array_before && e.values.in_array()) {
    if (!old) return;
    if (old->to == kCommitMax && now.from == old->from) return;
  }
  // Rebuild the step function of the count from the other slots and the old
  // state, then add this commit's step. One sweep over the slots' steps in
  // commit order: a key moving to chunks has dozens of slots and commits.
  struct Step {
    uint64_t at;
    int64_t delta;
  };
  std::vector<uint64_t> commits;
  std::vector<Step> steps;
  auto collect = [&](SlotRange r) {
    for (uint64_t x : {r.from, r.to})
      if (is_commit(x) && x < c) commits.push_back(x);
    // What count_change gives the slot, as steps: -1 from its deletion on for
    // a stored value, +1 from its put until its deletion for one put here.
    if (r.from == 0) {
      if (r.to != kCommitMax) steps.push_back({r.to, -1});
    } else if (r.from < r.to) {
      steps.push_back({r.from, 1});
      if (r.to != kCommitMax) steps.push_back({r.to, -1});
    }
  };
  e.values.for_each([&](const SlotValue& sv, SlotRange r) {
    if (sv != v) collect(r);
  });
  if (old) collect(*old);
  std::sort(commits.begin(), commits.end());
  commits.erase(std::unique(commits.begin(), commits.end()), commits.end());
  std::sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) { return a.at < b.at; });
  CountHistory h;
  int64_t sum = 0, prev = 0;
  size_t next = 0;
  for (uint64_t t : commits) {
    while (next < steps.size() && steps[next].at <= t) sum += steps[next++].delta;
    if (sum != prev) h.push(t, sum);
    prev = sum;
  }
  int64_t now_sum = 0;
  e.values.for_each([&](const SlotValue&, SlotRange r) { now_sum += count_change(r.from, r.to, c); });
  h.push(c, now_sum);
  e.history = std::make_unique<CountHistory>(h);
}

}  // namespace

void Memtable::put(uint8_t col, std::string_view key, std::string_view value, uint64_t c) {
  write(col, key, value, c, false);
}

void Memtable::del(uint8_t col, std::string_view key, std::string_view value, uint64_t c) {
  write(col, key, value, c, true);
}

void Memtable::record_change(uint8_t col, std::string_view key, std::string_view value, bool is_delete) {
  const uint16_t kl = static_cast<uint16_t>(key.size());
  // One growth and plain copies: this runs for every value put or deleted.
  const size_t at = change_set_.size();
  change_set_.resize(at + 5 + key.size() + value.size());
  char* p = change_set_.data() + at;
  p[0] = static_cast<char>(col);
  p[1] = static_cast<char>(is_delete ? 1 : 0);
  p[2] = static_cast<char>(kl & 0xFF);
  p[3] = static_cast<char>(kl >> 8);
  std::memcpy(p + 4, key.data(), key.size());
  p[4 + key.size()] = static_cast<char>(value.size());
  std::memcpy(p + 5 + key.size(), value.data(), value.size());
}

namespace {

// With the table write-locked: the key's entry, entered if new.
// How many staged changes ahead publishing prefetches a key's place in its table.
constexpr size_t kPublishAhead = 8;

KeyMap::iterator add_key(LayerTable& table, std::string_view key) REQUIRES(table.mu) {
  // One lookup whether the key is new or not; its bytes go to the arena only when new.
  bool new_key = false;
  auto it = table.keys.lazy_emplace(key, [&](const KeyMap::constructor& make) REQUIRES(table.mu) {
    new_key = true;
    make(table.arena.add(key), KeyEntry{});
  });
  if (!new_key) return it;
  if (table.column == kColumnFacets) {
    bool fold;
    {
      MutexLock pg(table.pending_mu);
      table.pending_keys.push_back(it->first);
      fold = table.pending_keys.size() >= kPendingFold;
    }
    if (fold) table.fold_pending_locked();
  } else if (table.column == kColumnTags && key.size() >= 2) {
    uint16_t kind = static_cast<uint16_t>((static_cast<unsigned char>(key[key.size() - 2]) << 8) |
                                          static_cast<unsigned char>(key[key.size() - 1]));
    TagKinds& kinds = table.tag_kinds[tag_prefix_hash(key.substr(0, key.size() - 2))];
    if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) kinds.push_back(kind);
  }
  return it;
}

// With the layer's table write-locked: the put or deletion of sv at commit c.
void write_slot(Layer& layer, KeyEntry& e, const SlotValue& sv, uint64_t c, bool is_delete) {
  bool in_array_before = e.values.in_array();
  e.values.spill_if_full();
  std::optional<SlotRange> old;
  SlotRange now = is_delete ? SlotRange{0, c} : SlotRange{c, kCommitMax};
  auto [r, inserted] = e.values.emplace(sv, now);
  if (!inserted) {
    old = *r;
    if (is_delete) {
      r->to = c;
    } else {
      r->from = c;
      r->to = kCommitMax;
    }
    now = *r;
    if (!is_delete && c == 0 && old->from != 0) ++e.stored_deletions;
  } else {
    layer.slot_count.fetch_add(1, std::memory_order_relaxed);
    if (is_delete || c == 0) ++e.stored_deletions;
  }
  update_history(e, c, sv, old, now, in_array_before);
}

void check_write(uint8_t col, std::string_view key) {
  if (col >= kColumnCount) invariant_failed("a memtable column");
  if (key.size() > UINT16_MAX) invariant_failed("a key too long to keep");
}

}  // namespace

void Memtable::write(uint8_t col, std::string_view key, std::string_view value, uint64_t c, bool is_delete) {
  check_write(col, key);
  SlotValue sv = SlotValue::of(value);
  // Changes of another commit with this one's unpublished: only tests skip the commit.
  uint64_t staged = staged_commit_.load(std::memory_order_relaxed);
  if (staged != 0 && staged != c) publish();
  pending_commit_.store(c);
  record_change(col, key, value, is_delete);
  ColumnStage& st = stage_[col];
  st.changes.push_back(StagedChange{st.keys.size(), static_cast<uint16_t>(key.size()), is_delete, sv});
  st.keys.append(key);
  size_t bit = staged_key_bit(key);
  st.maybe[bit / 64] |= uint64_t{1} << (bit % 64);
  if (staged != c) staged_commit_.store(c, std::memory_order_release);
}

void Memtable::publish_column(uint8_t col) {
  ColumnStage& st = stage_[col];
  if (st.changes.empty()) return;
  const uint64_t c = staged_commit_.load(std::memory_order_relaxed);
  Layer& layer = *own_layers_->front();
  LayerTable& table = *layer.tables[col];
  const size_t n = st.changes.size();
  for (size_t i = 0; i < n;) {
    const size_t end = std::min(n, i + kPublishBatch);
    WriterMutexLock lock(table.mu);
    for (; i < end; ++i) {
      // The keys land anywhere in a large table: ask for the lines a few
      // changes ahead so that their misses overlap.
      if (i + kPublishAhead < n) {
        const StagedChange& ahead = st.changes[i + kPublishAhead];
        table.keys.prefetch(std::string_view(st.keys.data() + ahead.key_at, ahead.key_size));
      }
      const StagedChange& ch = st.changes[i];
      std::string_view key(st.keys.data() + ch.key_at, ch.key_size);
      write_slot(layer, add_key(table, key)->second, ch.value, c, ch.is_delete);
    }
  }
  st.changes.clear();
  st.keys.clear();
  st.maybe.fill(0);
}

void Memtable::publish() {
  if (staged_commit_.load(std::memory_order_relaxed) == 0) return;
  for (uint8_t col = 0; col < kColumnCount; ++col) publish_column(col);
  staged_commit_.store(0, std::memory_order_release);
}

void Memtable::publish_for(const MemtableView& view, uint8_t col, const std::string_view* key) {
  // A reader's view is below any staged commit: its commit isn't in LMDB yet.
  // Past this test only the writer goes.
  uint64_t staged = staged_commit_.load(std::memory_order_acquire);
  if (staged == 0 || view.commit < staged || col >= kColumnCount) return;
  const ColumnStage& st = stage_[col];
  if (st.changes.empty()) return;
  if (key) {
    size_t bit = staged_key_bit(*key);
    if ((st.maybe[bit / 64] & (uint64_t{1} << (bit % 64))) == 0) return;
  }
  publish_column(col);
}

void Memtable::prefetch_key(const MemtableView& view, uint8_t col, std::string_view key) const {
  if (col >= kColumnCount) return;
  // Only this thread changes the tables, so looking into them unlocked is safe.
  for (const LayerPtr& layer : view.layers) unguarded(layer->tables[col]->keys).prefetch(key);
}

LmdbResult<bool> Memtable::delete_if_present(Txn& txn, const MemtableView& view, Table t, uint8_t col,
                                             std::string_view key, std::string_view value, uint64_t c,
                                             Stored stored) {
  return delete_then_put(txn, view, t, col, key, value, nullptr, c, stored);
}

LmdbResult<bool> Memtable::replace_if_present(Txn& txn, const MemtableView& view, Table t, uint8_t col,
                                              std::string_view key, std::string_view old_value,
                                              std::string_view new_value, uint64_t c, Stored stored) {
  return delete_then_put(txn, view, t, col, key, old_value, &new_value, c, stored);
}

LmdbResult<bool> Memtable::delete_then_put(Txn& txn, const MemtableView& view, Table t, uint8_t col,
                                           std::string_view key, std::string_view value,
                                           const std::string_view* put_value, uint64_t c, Stored stored) {
  check_write(col, key);
  if (col == kColumnIds) {
    // One value a key: present when it is the key's value.
    auto current = memtable_get(txn, &view, t, key);
    if (!current) return current.error();
    const bool present = *current && **current == value;
    if (present) del(col, key, value, c);
    if (put_value) put(col, key, *put_value, c);
    return present;
  }
  SlotValue sv = SlotValue::of(value);
  // The key's staged changes first: the decision must see them, and the
  // deletion comes after them.
  publish_for(view, col, &key);
  Layer& open = *own_layers_->front();
  LayerTable& table = *open.tables[col];
  // Only this thread changes the layers, so it reads them without their
  // locks; the open layer's entry found here is the one the deletion changes.
  KeyMap& open_keys = unguarded(table.keys);
  auto it = open_keys.find(key);
  SlotState state = SlotState::undecided;
  for (size_t i = 0; i < view.layers.size() && state == SlotState::undecided; ++i) {
    if (!view.consults(i, col, key)) continue;
    const KeyEntry* e = nullptr;
    if (view.layers[i].get() == &open) {
      if (it != open_keys.end()) e = &it->second;
    } else {
      const KeyMap& keys = unguarded(view.layers[i]->tables[col]->keys);
      if (auto found = keys.find(key); found != keys.end()) e = &found->second;
    }
    if (!e) continue;
    if (const SlotRange* r = e->values.find(sv)) state = slot_state(r->from, r->to, view.commit);
  }
  bool present = state != SlotState::deleted;
#ifdef NDEBUG
  const bool look_up = stored == Stored::look_up;
#else
  // Builds with checks look it up all the same and hold the caller to its claim.
  const bool look_up = true;
#endif
  if (state == SlotState::undecided && look_up) {
    auto cursor = txn.open_cursor(t);
    if (!cursor) return cursor.error();
    auto found = cursor->get(MDB_GET_BOTH_RANGE, key, value);
    if (!found) return found.error();
    present = *found && (*found)->value == value;
    if (!present && stored == Stored::known) invariant_failed("a value known to be stored is in LMDB");
  }
  if (!present && !put_value) return false;
  // Written at once: nothing of the key is staged now, and the entry is at
  // hand for the put too.
  pending_commit_.store(c);
  if (present) record_change(col, key, value, true);
  if (put_value) record_change(col, key, *put_value, false);
  WriterMutexLock lock(table.mu);
  if (it == table.keys.end()) it = add_key(table, key);
  if (present) write_slot(open, it->second, sv, c, true);
  if (put_value) write_slot(open, it->second, SlotValue::of(*put_value), c, false);
  return present;
}

std::string Memtable::take_change_set() {
  publish();
  std::string out = std::move(change_set_);
  change_set_ = std::string();
  change_set_.reserve(out.size());
  return out;
}

void Memtable::roll_back() {
  for (ColumnStage& st : stage_) {
    st.changes.clear();
    st.keys.clear();
    st.maybe.fill(0);
  }
  staged_commit_.store(0, std::memory_order_release);
  uint64_t c = pending_commit_.exchange(0);
  if (c == 0) return;
  Layer& layer = *own_layers_->front();
  for (size_t col = 0; col < kColumnCount; ++col) {
    LayerTable& table = *layer.tables[col];
    WriterMutexLock lock(table.mu);
    for (auto it = table.keys.begin(); it != table.keys.end();) {
      KeyEntry& e = it->second;
      bool history_touched = e.history && e.history->count && e.history->last()->commit == c;
      bool touched = history_touched;
      if (!touched)
        e.values.for_each([&](const SlotValue&, SlotRange r) { touched = touched || r.from == c || r.to == c; });
      if (!touched) {
        ++it;
        continue;
      }
      size_t gone =
          e.values.erase_if([&](const SlotValue&, SlotRange& r) { return r.from == c || (r.from == 0 && r.to == c); });
      layer.slot_count.fetch_sub(gone, std::memory_order_relaxed);
      e.values.erase_if([&](const SlotValue&, SlotRange& r) {
        if (r.to == c) r.to = kCommitMax;
        return false;
      });
      if (history_touched) --e.history->count;
      if (e.values.size() != 0) {
        ++it;
        continue;
      }
      if (col == kColumnFacets) {
        const std::string_view k = *it->first;
        {
          MutexLock pg(table.pending_mu);
          std::erase_if(table.pending_keys, [&](LayerKey p) { return *p == k; });
        }
        auto s = table.key_set.find(k);
        if (s != table.key_set.end()) table.key_set.erase(s);
      }
      // Erasing moves nothing else: the walk goes on from the next entry.
      table.keys.erase(it++);
    }
  }
}

// ---------------------------------------------------------------------------
// Views

MemtableView MemtableView::pin(const LayerListPtr& list, ColumnList tables, uint64_t c) {
  MemtableView v;
  v.tables = std::move(tables);
  v.commit = c;
  for (const LayerPtr& layer : *list) {
    if (layer->merged_at.load() <= c) continue;
    Position pos;
    {
      ReaderMutexLock g(layer->marks_mu);
      for (auto it = layer->marks.rbegin(); it != layer->marks.rend(); ++it) {
        if (it->commit <= c) {
          pos = Position{it->column, it->key};
          break;
        }
      }
    }
    v.layers.push_back(layer);
    v.positions.push_back(std::move(pos));
  }
  return v;
}

std::optional<uint8_t> MemtableView::column_of(Table t) const {
  if (!tables) return std::nullopt;
  for (const auto& row : *tables)
    if (row.table == t) return row.column;
  return std::nullopt;
}

void MemtableView::settle(uint8_t col) const {
  if (writer) writer->publish_for(*this, col);
}

void MemtableView::settle(uint8_t col, std::string_view key) const {
  if (writer) writer->publish_for(*this, col, &key);
}

bool MemtableView::column_is_empty(uint8_t col) const {
  settle(col);
  return holds_no_keys(col);
}

bool MemtableView::holds_no_keys(uint8_t col) const {
  for (const auto& layer : layers) {
    const LayerTable& t = *layer->tables[col];
    ReaderMutexLock g(t.mu);
    if (!t.keys.empty()) return false;
  }
  return true;
}

bool MemtableView::consults(size_t i, uint8_t col, std::string_view key) const {
  const Position& p = positions[i];
  if (p.column == kNoColumn || p.column < col) return true;
  return p.column == col && key > std::string_view(*p.key);
}

}  // namespace kavro
