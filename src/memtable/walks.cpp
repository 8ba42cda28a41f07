// Bounded walks of one key's values, LMDB merged with the memtable layers,
// and the layers' share of an index key listing.
#include "memtable/walks.h"

#include <algorithm>

#include "memtable/layer.h"

namespace kavro {

namespace {

// A bound of at most 15 bytes filled up with 0xFF to 15: bytewise at or above
// every value of at most 15 bytes whose first |hi| bytes are `hi`.
std::string padded_high(std::string_view hi) {
  if (hi.size() > 15) invariant_failed("a walk's bound of at most 15 bytes");
  std::string out(hi);
  out.resize(15, '\xff');
  return out;
}

// A value from the layers before (-1), at (0) or after (1) an LMDB value in
// scan order.
int scan_order(std::string_view layer_value, std::string_view lmdb_value, bool descending) {
  const int c = layer_value.compare(lmdb_value);
  const int sign = c < 0 ? -1 : c > 0 ? 1 : 0;
  return descending ? -sign : sign;
}

// A slot in force at commit c: put at or before c and not yet deleted.
bool in_force(SlotRange r, uint64_t c) { return r.from <= c && c < r.to; }

bool has_slot_in_force(const KeyEntry& e, uint64_t c) {
  bool found = false;
  e.values.for_each([&](const SlotValue&, SlotRange r) { found = found || in_force(r, c); });
  return found;
}

// The tags key `prefix` + kind is complete without its kind: name length,
// name, value length, value and nothing more.
bool is_tag_key_without_kind(std::string_view prefix) {
  if (prefix.empty()) return false;
  const size_t name = static_cast<unsigned char>(prefix[0]);
  if (prefix.size() < 2 + name) return false;
  const size_t value = static_cast<unsigned char>(prefix[1 + name]);
  return prefix.size() == 2 + name + value;
}

}  // namespace

DecidedBatch read_decided(const MemtableView& view, uint8_t col, std::string_view key, const RangeBound& start,
                          const RangeBound& end, size_t n, bool descending) {
  struct Found {
    SlotValue value;
    size_t layer;
    bool present;
  };
  view.settle(col, key);
  std::vector<Found> found;
  DecidedBatch out;
  std::optional<SlotValue> lo, hi;
  if (start.kind != RangeBound::unbounded) lo = start.value;
  if (end.kind != RangeBound::unbounded) hi = end.value;
  for (size_t i = 0; i < view.layers.size(); ++i) {
    const LayerTable& t = *view.layers[i]->tables[col];
    ReaderMutexLock lock(t.mu);
    const KeyEntry* e = held_entry(view, i, t, key);
    if (!e) continue;
    size_t taken = 0;
    e->values.for_range(lo, start.kind == RangeBound::included, hi, end.kind == RangeBound::included, descending,
                        [&](const SlotValue& v, SlotRange r) {
                          const SlotState s = slot_state(r.from, r.to, view.commit);
                          if (s == SlotState::undecided) return true;
                          found.push_back({v, i, s == SlotState::present});
                          if (++taken < n) return true;
                          // This layer may decide more values past v: the batch
                          // ends at the nearest such value of all layers.
                          if (!out.cut || (descending ? v > out.cut_off : v < out.cut_off)) out.cut_off = v;
                          out.cut = true;
                          return false;
                        });
  }
  if (out.cut) {
    std::erase_if(found, [&](const Found& f) { return descending ? f.value < out.cut_off : f.value > out.cut_off; });
  }
  // Scan order, and for a value several layers decide, the newest layer first.
  std::sort(found.begin(), found.end(), [&](const Found& a, const Found& b) {
    if (a.value != b.value) return descending ? a.value > b.value : a.value < b.value;
    return a.layer < b.layer;
  });
  out.values.reserve(found.size());
  for (size_t i = 0; i < found.size(); ++i) {
    if (i > 0 && found[i].value == found[i - 1].value) continue;
    out.values.push_back({found[i].value, found[i].present});
  }
  return out;
}

// ---- ValueCursor ----

LmdbResult<ValueCursor> ValueCursor::open(Txn& txn, const MemtableView* view, Table table, std::string_view key,
                                          const ValueBounds& bounds, bool descending) {
  std::optional<uint8_t> col;
  if (view) col = view->column_of(table);
  if (col && Memtable::lacks_key(*view, *col, key)) col.reset();
  return open_with(txn, view, table, key, bounds, descending, col);
}

LmdbResult<ValueCursor> ValueCursor::open_with(Txn& txn, const MemtableView* view, Table table, std::string_view key,
                                               const ValueBounds& bounds, bool descending,
                                               std::optional<uint8_t> merge_column) {
  auto lmdb = txn.open_cursor(table);
  if (!lmdb) return lmdb.error();
  ValueCursor c(std::move(lmdb).value(), descending);
  c.lo_ = bounds.lo;
  c.hi_ = bounds.hi;
  if (c.lo_ && c.lo_->size() > 15) invariant_failed("a walk's bound of at most 15 bytes");
  if (auto st = c.position(key); !st) return st.error();
  if (merge_column && view) {
    c.view_ = view;
    c.column_ = *merge_column;
    c.key_ = std::string(key);
    if (c.lo_) c.start_ = RangeBound::incl(*c.lo_);
    if (c.hi_) c.end_ = RangeBound::incl(padded_high(*c.hi_));
    c.batch_ = read_decided(*view, c.column_, c.key_, c.start_, c.end_, c.batch_size_, descending);
  }
  return c;
}

bool ValueCursor::in_range(std::string_view v) const {
  if (lo_ && v < std::string_view(*lo_)) return false;
  if (hi_ && v.substr(0, hi_->size()) > std::string_view(*hi_)) return false;
  return true;
}

void ValueCursor::take(const std::optional<KeyValue>& found) {
  lmdb_value_.reset();
  if (found && in_range(found->value)) lmdb_value_ = found->value;
}

LmdbStatus ValueCursor::position(std::string_view key) {
  if (!descending_) {
    auto r = lo_ ? lmdb_.get(MDB_GET_BOTH_RANGE, key, *lo_) : lmdb_.set_key(key);
    if (!r) return r.error();
    take(*r);
    return {};
  }
  if (hi_) {
    // The first value at or above the padded bound; the one before it is the
    // greatest in range when it lies above.
    const std::string top = padded_high(*hi_);
    auto r = lmdb_.get(MDB_GET_BOTH_RANGE, key, top);
    if (!r) return r.error();
    if (*r) {
      if (in_range((*r)->value)) {
        take(*r);
        return {};
      }
      auto p = lmdb_.get(MDB_PREV_DUP);
      if (!p) return p.error();
      take(*p);
      return {};
    }
  }
  // Every value lies at or below the bound, or the key is absent.
  auto k = lmdb_.set_key(key);
  if (!k) return k.error();
  if (!*k) {
    lmdb_value_.reset();
    return {};
  }
  auto l = lmdb_.get(MDB_LAST_DUP);
  if (!l) return l.error();
  take(*l);
  return {};
}

LmdbStatus ValueCursor::step() {
  auto r = lmdb_.get(descending_ ? MDB_PREV_DUP : MDB_NEXT_DUP);
  if (!r) return r.error();
  take(*r);
  return {};
}

void ValueCursor::refill() {
  (descending_ ? end_ : start_) = RangeBound{RangeBound::excluded, batch_.cut_off};
  batch_size_ = std::min(batch_size_ * 2, kLastBatch);
  batch_ = read_decided(*view_, column_, key_, start_, end_, batch_size_, descending_);
  at_ = 0;
}

LmdbResult<std::optional<std::string_view>> ValueCursor::next() {
  for (;;) {
    if (view_) {
      if (at_ == batch_.values.size() && batch_.cut) refill();
      if (at_ < batch_.values.size()) {
        const DecidedValue& m = batch_.values[at_];
        const int order = lmdb_value_ ? scan_order(m.value.view(), *lmdb_value_, descending_) : -1;
        if (order <= 0) {
          ++at_;
          // The layers decide this value: LMDB's copy is not given again, and
          // not at all when a layer deleted it.
          if (order == 0) {
            if (auto st = step(); !st) return st.error();
          }
          if (!m.present) continue;
          given_ = m.value;
          return std::optional<std::string_view>(given_.view());
        }
      }
    }
    // An LMDB value before every value the layers still decide (so no layer
    // decides it), or the layers are done.
    if (!lmdb_value_) return std::optional<std::string_view>();
    const std::string_view v = *lmdb_value_;
    if (auto st = step(); !st) return st.error();
    return std::optional<std::string_view>(v);
  }
}

LmdbStatus scan_values(Txn& txn, const MemtableView* view, Table t, std::string_view key, bool descending,
                       absl::FunctionRef<bool(std::string_view)> f) {
  auto cursor = ValueCursor::open(txn, view, t, key, ValueBounds{}, descending);
  if (!cursor) return cursor.error();
  for (;;) {
    auto v = cursor->next();
    if (!v) return v.error();
    if (!*v || !f(**v)) return {};
  }
}

// ---- key listing ----

void layer_index_keys(const MemtableView& view, uint8_t col, std::string_view start, std::string_view prefix,
                      std::vector<std::string>& out) {
  view.settle(col);
  const uint64_t c = view.commit;
  const bool by_kinds = col == kColumnTags && start == prefix && is_tag_key_without_kind(prefix);
  std::string candidate;
  for (size_t i = 0; i < view.layers.size(); ++i) {
    const LayerTable& t = *view.layers[i]->tables[col];
    ReaderMutexLock lock(t.mu);
    auto consider = [&](std::string_view key) REQUIRES_SHARED(t.mu) {
      if (!view.consults(i, col, key)) return;
      const KeyEntry* e = t.find(key);
      if (e && has_slot_in_force(*e, c)) out.emplace_back(key);
    };
    if (by_kinds) {
      // The kinds the layer stored this tag value with; a shared hash may
      // list kinds of another value, which the key lookup leaves out.
      auto it = t.tag_kinds.find(tag_prefix_hash(prefix));
      if (it == t.tag_kinds.end()) continue;
      candidate.assign(prefix);
      candidate.resize(prefix.size() + 2);
      for (uint16_t kind : it->second) {
        candidate[prefix.size()] = static_cast<char>(kind >> 8);
        candidate[prefix.size() + 1] = static_cast<char>(kind & 0xFF);
        consider(candidate);
      }
      continue;
    }
    auto wanted = [&](std::string_view key) { return key >= start && key.starts_with(prefix); };
    if (col == kColumnFacets) {
      // Ordered keys, and those not yet folded into them. Every key with the
      // prefix lies at or after the prefix itself.
      const std::string_view from = std::max(start, prefix);
      for (auto it = t.key_set.lower_bound(from); it != t.key_set.end() && (**it).starts_with(prefix); ++it)
        consider(**it);
      MutexLock pending(t.pending_mu);
      for (const auto& k : t.pending_keys)
        if (wanted(*k)) consider(*k);
      continue;
    }
    // Other columns keep no key order: every key is looked at.
    for (const auto& [k, e] : t.keys)
      if (wanted(*k)) consider(*k);
  }
}

}  // namespace kavro
