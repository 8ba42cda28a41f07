// Reads through a memtable view, and their union with LMDB.
#include <algorithm>

#include "memtable/layer.h"

namespace kavro {

// Answers lookups, range reads and counts as of the view's commit, first from the memtable layers
// and then, in the free functions, together with LMDB. The entry points settle the key or column
// on the view before they lock a layer's table. Layers are visited from index 0, the newest, so a
// newer layer's decision on a value comes before an older one's. Range reads and lookups hold the
// locks of all layers at once, while lacks_key and count_change_of lock one layer at a time.
LayerReadGuards Memtable::read_lock_table(const MemtableView& view, uint8_t col) {
  view.settle(col);
  return lock_column(view, col);
}

// Settles just this key, yet the guards still cover the column's whole table in every layer.
LayerReadGuards Memtable::read_lock_table(const MemtableView& view, uint8_t col, std::string_view key) {
  view.settle(col, key);
  return lock_column(view, col);
}

// Guards are filled in view order, so index i in them is layer i of the view; callers must have
// settled first.
LayerReadGuards Memtable::lock_column(const MemtableView& view, uint8_t col) {
  LayerReadGuards g;
  g.tables_.reserve(view.layers.size());
  g.locks_.reserve(view.layers.size());
  for (const auto& layer : view.layers) {
    const LayerTable* t = layer->tables[col].get();
    g.locks_.emplace_back(t->mu);
    g.tables_.push_back(t);
  }
  return g;
}

bool Memtable::lacks_key(const MemtableView& view, uint8_t col, std::string_view key) {
  view.settle(col, key);
  for (size_t i = 0; i < view.layers.size(); ++i) {
    const LayerTable& t = *view.layers[i]->tables[col];
    ReaderMutexLock g(t.mu);
    // An entry counts as held whatever its slots say at the view's commit, even if they are all
    // deletions.
    if (held_entry(view, i, t, key)) return false;
  }
  return true;
}

// Asks the n newest layers and returns the first decision, present or deleted; undecided means
// none of them rules on the value. It takes no locks, so the caller's guards must still be held.
SlotState Memtable::find_value(const MemtableView& view, const LayerReadGuards& locked, size_t n,
                               std::string_view key, const SlotValue& v) {
  n = std::min(n, locked.size());
  for (size_t i = 0; i < n; ++i) {
    const KeyEntry* e = held_entry(view, locked, i, key);
    if (!e) continue;
    const SlotRange* r = e->values.find(v);
    if (!r) continue;
    SlotState s = slot_state(r->from, r->to, view.commit);
    if (s != SlotState::undecided) return s;
  }
  return SlotState::undecided;
}

RangeBatch Memtable::read_range(const MemtableView& view, uint8_t col, std::string_view key,
                                const RangeBound& start, const RangeBound& end, size_t n, bool descending) {
  LayerReadGuards locked = read_lock_table(view, col, key);
  RangeBatch out;
  std::optional<SlotValue> lo, hi;
  if (start.kind != RangeBound::unbounded) lo = start.value;
  if (end.kind != RangeBound::unbounded) hi = end.value;
  bool newer_hide = false;  // some newer layer holding the key has stored deletions
  for (size_t i = 0; i < locked.size(); ++i) {
    const KeyEntry* e = held_entry(view, locked, i, key);
    if (!e) continue;
    // Taken before this layer's own deletions are noted, since those can hide values in older
    // layers only.
    bool hides = newer_hide;
    if (e->stored_deletions != 0) newer_hide = true;
    size_t taken = 0;
    e->values.for_range(lo, start.kind == RangeBound::included, hi, end.kind == RangeBound::included, descending,
                        [&](const SlotValue& v, SlotRange r) {
                          if (slot_state(r.from, r.to, view.commit) != SlotState::present) return true;
                          if (hides && find_value(view, locked, i, key, v) == SlotState::deleted) return true;
                          out.values.push_back(v);
                          if (++taken < n) return true;
                          // The batch may reach only as far as the layer that stopped earliest.
                          // Ascending with n = 2, if one layer stops after 3, 9 and the next after
                          // 4, 6, the cut-off moves from 9 to 6 and 9 is erased, because the
                          // second layer may still have a 7.
                          if (!out.cut || (descending ? v > out.cut_off : v < out.cut_off)) out.cut_off = v;
                          out.cut = true;
                          return false;
                        });
  }
  if (out.cut) {
    std::erase_if(out.values, [&](const SlotValue& v) { return descending ? v < out.cut_off : v > out.cut_off; });
  }
  // Values were gathered layer by layer, so the union is not yet in scan order.
  if (descending)
    std::sort(out.values.begin(), out.values.end(), std::greater<>{});
  else
    std::sort(out.values.begin(), out.values.end());
  return out;
}

// The result is signed: negative when the layers delete more than they add.
int64_t Memtable::count_change_of(const MemtableView& view, uint8_t col, std::string_view key) {
  view.settle(col, key);
  int64_t sum = 0;
  const uint64_t c = view.commit;
  for (size_t i = 0; i < view.layers.size(); ++i) {
    const LayerTable& t = *view.layers[i]->tables[col];
    ReaderMutexLock g(t.mu);
    const KeyEntry* e = held_entry(view, i, t, key);
    if (!e) continue;
    if (e->history) {
      const CountHistory& h = *e->history;
      const CountHistory::Pair* at = nullptr;
      // The last match wins, which relies on pairs standing in ascending commit order. A delta is
      // a running total: with (5, +1) and (8, +3), commit 9 adds 3, not 4.
      for (size_t p = 0; p < h.count; ++p)
        if (h.pairs[p].commit <= c) at = &h.pairs[p];
      if (at) {
        sum += at->delta;
        continue;
      }
      // Older than every step: without drops, nothing had changed yet.
      if (!h.truncated) continue;
    }
    // Reached without a history, or when a truncated one keeps only steps later than the commit;
    // the slots are then counted one by one.
    e->values.for_each([&](const SlotValue&, SlotRange r) { sum += count_change(r.from, r.to, c); });
  }
  return sum;
}

// ---------------------------------------------------------------------------
// With LMDB

bool LayerLookup::hides(std::string_view lmdb_value) const {
  // The length test comes first, so that only values of at most 15 bytes are turned into a
  // SlotValue.
  if (deleted.empty() || lmdb_value.size() > 15) return false;
  return std::find(deleted.begin(), deleted.end(), SlotValue::of(lmdb_value)) != deleted.end();
}

LayerLookup memtable_lookup(const MemtableView* view, Table t, std::string_view key) {
  LayerLookup out;
  std::optional<uint8_t> col;
  if (view) col = view->column_of(t);
  if (!col) return out;
  view->settle(*col, key);
  if (view->holds_no_keys(*col)) return out;
  LayerReadGuards locked = Memtable::read_lock_table(*view, *col, key);
  // Newest layer first: a deletion seen in a newer layer hides the value in
  // every older layer and in LMDB.
  for (size_t i = 0; i < locked.size(); ++i) {
    const KeyEntry* e = held_entry(*view, locked, i, key);
    if (!e) continue;
    e->values.for_range(std::nullopt, false, std::nullopt, false, false, [&](const SlotValue& v, SlotRange r) {
      SlotState s = slot_state(r.from, r.to, view->commit);
      if (s == SlotState::deleted) {
        out.deleted.push_back(v);
      } else if (s == SlotState::present && std::find(out.deleted.begin(), out.deleted.end(), v) == out.deleted.end()) {
        // Ending here may leave the deletions incomplete, so they matter only when no value was
        // found.
        out.value = v;
        return false;
      }
      return true;
    });
    if (out.value) break;
  }
  return out;
}

LmdbResult<std::optional<std::string>> memtable_get(Txn& txn, const MemtableView* view, Table t,
                                                    std::string_view key) {
  LayerLookup held = memtable_lookup(view, t, key);
  // Copied because the view points into the local lookup result.
  if (held.value) return std::optional<std::string>(std::string(held.value->view()));
  auto r = txn.get(t, key);
  if (!r) return r.error();
  if (!*r || held.hides(**r)) return std::optional<std::string>();
  return std::optional<std::string>(std::string(**r));
}

LmdbResult<uint64_t> count_values(Txn& txn, const MemtableView* view, Table t, std::string_view key) {
  if (txn.defers(t.env)) invariant_failed("a table whose writes are deferred, read but by key");
  if (!txn.raw(t.env)) invariant_failed("a table of an environment the transaction isn't in");
  auto cursor = txn.open_cursor(t);
  if (!cursor) return cursor.error();
  int64_t count = 0;
  auto found = cursor->set_key(key);
  if (!found) return found.error();
  // An absent key leaves the count at 0, and the layers' change is still added, so a key held only
  // in layers is counted.
  if (*found) {
    size_t n = 0;
    int rc = mdb_cursor_count(cursor->raw(), &n);
    if (rc != 0) return LmdbError{rc};
    count = static_cast<int64_t>(n);
  }
  if (view) {
    if (auto col = view->column_of(t)) count += Memtable::count_change_of(*view, *col, key);
  }
  // Clamped before the cast, as a negative sum would wrap to a huge unsigned count.
  return static_cast<uint64_t>(std::max<int64_t>(count, 0));
}

}  // namespace kavro
