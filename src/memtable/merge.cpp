// Moving frozen memtable layers into LMDB in bounded turns, freezing the open
// layer, and rebuilding the layers from the filed change sets at open.
#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include "base/endian.h"
#include "base/fail_point.h"
#include "log/log.h"
#include "memtable/layer.h"
#include "tables/tables.h"

namespace kavro {

namespace {

constexpr const char* kStoreLog = "kavro_relay::store";

const Table& table_of(const ColumnList& tables, uint8_t col) {
  if (tables)
    for (const auto& row : *tables)
      if (row.column == col) return row.table;
  invariant_failed("a memtable column without its table");
}

MDB_val to_val(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }

// Writes the collected puts of one key of a sorted-duplicates table: the
// leading run of same-size values in one MDB_MULTIPLE put, the rest one by one.
LmdbStatus put_values(Txn& txn, Table t, std::optional<Cursor>& cursor, std::string_view key,
                      const std::vector<SlotValue>& puts) {
  if (puts.empty()) return {};
  size_t size = puts[0].size();
  size_t run = 1;
  while (run < puts.size() && puts[run].size() == size) ++run;
  size_t next = run;
  if (run == 1 || size == 0) {
    // Zero-length values are all equal: one put stands for the whole run.
    if (auto r = txn.put(t, key, puts[0].view(), MDB_NODUPDATA); !r) return r.error();
  } else {
    std::string buf;
    buf.reserve(size * run);
    for (size_t i = 0; i < run; ++i) buf.append(puts[i].view());
    if (buf.empty() || buf.size() % size != 0) return LmdbError{EINVAL};
    if (!cursor) {
      auto c = txn.open_cursor(t);
      if (!c) return c.error();
      cursor.emplace(std::move(c).value());
    }
    MDB_val k = to_val(key);
    MDB_val data[2] = {MDB_val{size, buf.data()}, MDB_val{buf.size() / size, nullptr}};
    size_t given = data[1].mv_size;
    if (int rc = mdb_cursor_put(cursor->raw(), &k, data, MDB_MULTIPLE); rc != 0) return LmdbError{rc};
    size_t written = data[1].mv_size;
    if (written > given) return LmdbError{kMdbMultipleMismatch};
    // Txn::put journals its own puts; this one went past it.
    if (ChangeLog* log = txn.journal().for_env(t.env))
      for (size_t i = 0; i < written; ++i) log->push_put(t.dbi, key, puts[i].view());
    // LMDB ends a multiple put early at a value the key already holds (it
    // rewrites that one in place); the rest go one by one, or the turn would
    // fail the same way every time it is repeated.
    next = written;
  }
  for (size_t i = next; i < puts.size(); ++i)
    if (auto r = txn.put(t, key, puts[i].view(), MDB_NODUPDATA); !r) return r.error();
  return {};
}

// Writes one key's slots into LMDB: the deletions, then the puts.
LmdbStatus merge_key(Txn& txn, Table t, uint8_t col, std::optional<Cursor>& cursor, std::string_view key,
                     const KeyEntry& e) {
  std::vector<SlotValue> puts;
  LmdbStatus st;
  e.values.for_each([&](const SlotValue& v, SlotRange r) {
    if (!st) return;
    if (v.size() > 15) invariant_failed("a value too long to keep");
    if (r.to == kCommitMax) {
      if (r.from != 0) puts.push_back(v);
      return;
    }
    if (r.from == 0) {
      auto d = col == kColumnIds ? txn.del(t, key) : txn.del(t, key, v.view());
      if (!d) st = d.error();
      return;
    }
    // Put and deleted again within the layer. Usually LMDB never held the
    // value, but a value put again after it was deleted (or put while LMDB
    // held it) may be there, and must not come back once the layer is gone.
    if (col != kColumnIds) {
      auto d = txn.del(t, key, v.view());
      if (!d) st = d.error();
      return;
    }
    // ids holds one value a key, and LMDB ignores a value given to a delete
    // there: delete the key only while it holds this value.
    auto held = txn.get(t, key);
    if (!held) {
      st = held.error();
    } else if (*held && **held == v.view()) {
      if (auto d = txn.del(t, key); !d) st = d.error();
    }
  });
  if (!st) return st;
  if (col == kColumnIds) {
    // After the deletions, which delete the whole key: a put whose value sorts
    // before a deleted one must not be lost with it.
    for (const SlotValue& v : puts)
      if (auto r = txn.put(t, key, v.view(), 0); !r) return r.error();
    return {};
  }
  return put_values(txn, t, cursor, key, puts);
}

// The outcome of walking the columns of the frozen layer in one turn.
struct Walk {
  uint64_t merged = 0;
  bool finished = false;
  uint8_t column = 0;
  SharedKey key;
  LmdbStatus status;
};

// How many keys ahead a merge walk asks for a key's entry.
constexpr size_t kMergeAhead = 8;

// Walks the keys [first, last) of one column; returns whether keys were left.
template <typename It, typename KeyOf>
bool walk_keys(It first, It last, KeyOf key_of, Txn& txn, Table t, uint8_t col, const LayerTable& lt,
               uint64_t budget, bool& any_taken, std::optional<std::string_view>& last_key, Walk& w)
    REQUIRES_SHARED(lt.mu) {
  uint64_t remaining = budget > w.merged ? budget - w.merged : 0;
  uint64_t taken = 0;
  std::optional<Cursor> cursor;
  // The keys are in order, their entries anywhere in the table: the entry a
  // few keys ahead is asked for, so that its miss overlaps this key's puts.
  It ahead = first;
  for (size_t i = 0; i < kMergeAhead && ahead != last; ++i) lt.keys.prefetch(key_of(ahead++));
  for (It it = first; it != last; ++it) {
    if (ahead != last) lt.keys.prefetch(key_of(ahead++));
    const std::string_view key = key_of(it);
    const KeyEntry* e = lt.find(key);
    if (!e) invariant_failed("its key");
    // A key is never split; the turn's first key goes whatever its size.
    if (any_taken && taken >= remaining) return true;
    w.status = merge_key(txn, t, col, cursor, key, *e);
    if (!w.status) return false;
    uint64_t n = e->values.size();
    taken += n;
    w.merged += n;
    any_taken = true;
    last_key = key;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Layer state

const KeySet& LayerTable::ordered_keys() {
  WriterMutexLock lock(mu);
  fold_pending_locked();
  return key_set;
}

bool Memtable::is_merging() const {
  MutexLock g(merge_mu_);
  return merge_.has_value();
}

uint64_t Memtable::newest_layer_keys() const {
  return load_layers()->front()->slot_count.load(std::memory_order_relaxed);
}

uint64_t Memtable::pending_work() const { return newest_layer_keys() + (is_merging() ? 1 : 0); }

void Memtable::freeze(uint64_t bound) {
  MutexLock g(merge_mu_);
  if (merge_) invariant_failed("a layer is being merged");
  if (pending_commit_.load() != 0) invariant_failed("a layer frozen with changes of an unfinished commit");
  LayerListPtr old = load_layers();
  const LayerPtr& newest = old->front();
  auto layer = std::make_shared<Layer>();
  for (size_t col = 0; col < kColumnCount; ++col) {
    const LayerTable& from = *newest->tables[col];
    ReaderMutexLock lock(from.mu);
    // The next layer likely gets about as many keys: no rehashing on the way.
    // No other thread sees it before it is published below.
    unguarded(layer->tables[col]->keys).reserve(from.keys.size());
    unguarded(layer->tables[col]->tag_kinds).reserve(from.tag_kinds.size());
  }
  auto list = std::make_shared<LayerList>();
  list->reserve(old->size() + 1);
  list->push_back(std::move(layer));
  list->insert(list->end(), old->begin(), old->end());
  publish_layers(std::move(list));
  merge_.emplace(MergeState{newest, bound, std::nullopt, std::nullopt});
}

void Memtable::restore_merge_position(uint8_t col, std::string_view key) {
  MutexLock g(merge_mu_);
  if (!merge_) invariant_failed("merging");
  auto shared = std::make_shared<const std::string>(key);
  merge_->position.emplace(col, shared);
  Layer& layer = *merge_->frozen;
  WriterMutexLock marks(layer.marks_mu);
  layer.marks.push_back(MergeMark{0, col, std::move(shared)});
}

void Memtable::end_merge_turn(TurnOutcome outcome) {
  MutexLock g(merge_mu_);
  if (!merge_) invariant_failed("merging");
  if (!outcome.finished) {
    merge_->position.emplace(outcome.column, std::move(outcome.key));
    return;
  }
  std::optional<MergeState> done = std::move(merge_);
  merge_.reset();
  LayerListPtr old = load_layers();
  auto list = std::make_shared<LayerList>();
  for (const LayerPtr& layer : *old)
    if (layer->merged_at.load() == kCommitMax) list->push_back(layer);
  publish_layers(std::move(list));
  // Freeing a large layer takes a while; the writer doesn't wait for it.
  try {
    std::thread([old = std::move(old), done = std::move(done)]() mutable {
      old.reset();
      done.reset();
    }).detach();
  } catch (const std::system_error&) {
    invariant_failed("a thread to release a merged layer");
  }
}

// ---------------------------------------------------------------------------
// A merge turn

LmdbResult<uint64_t> Memtable::merge(Environments& envs, const Tables& tables, uint64_t budget) {
  auto begun = envs.begin_write();
  if (!begun) return begun.error();
  Txn txn = std::move(begun).value();
  uint64_t last_commit = 0;
  {
    auto stored = txn.get(tables.meta, meta_key::commit);
    if (!stored) return stored.error();
    if (*stored)
      if (auto v = read_u64be(**stored)) last_commit = *v;
  }
  const uint64_t c = last_commit + 1;

  if (!is_merging()) {
    // Nothing to do writes nothing, not even the commit number.
    if (newest_layer_keys() == 0) return uint64_t{0};
    freeze(c - 1);
  }

  Walk w;
  LayerPtr frozen;
  uint64_t bound = 0;
  bool pushed_mark = false;
  {
    MutexLock slot(merge_mu_);
    if (!merge_) invariant_failed("a layer frozen");
    MergeState& st = *merge_;
    frozen = st.frozen;
    bound = st.bound;
    bool any_taken = false;
    uint8_t first_col = st.position ? st.position->first : 0;
    for (uint8_t col = first_col; col < kColumnCount; ++col) {
      const Table t = table_of(tables_, col);
      LayerTable& lt = *frozen->tables[col];
      const std::string* after =
          (st.position && st.position->first == col) ? st.position->second.get() : nullptr;
      std::optional<std::string_view> last_key;
      bool left = false;
      if (col == kColumnFacets) {
        const KeySet& keys = lt.ordered_keys();
        ReaderMutexLock lock(lt.mu);
        auto from = after ? keys.upper_bound(std::string_view(*after)) : keys.begin();
        left = walk_keys(from, keys.end(), [](auto it) { return **it; }, txn, t, col, lt, budget, any_taken,
                         last_key, w);
      } else {
        ReaderMutexLock lock(lt.mu);
        if (!st.key_list || st.key_list->first != col) {
          std::vector<std::string_view> keys;
          keys.reserve(lt.keys.size());
          for (const auto& kv : lt.keys) keys.push_back(*kv.first);
          std::sort(keys.begin(), keys.end());
          st.key_list.emplace(col, std::move(keys));
        }
        if (!st.key_list) invariant_failed("just sorted");
        const std::vector<std::string_view>& keys = st.key_list->second;
        auto from = after ? std::upper_bound(keys.begin(), keys.end(), std::string_view(*after)) : keys.begin();
        left = walk_keys(from, keys.end(), [](auto it) { return *it; }, txn, t, col, lt, budget, any_taken,
                         last_key, w);
      }
      if (!w.status) break;
      if (left && !last_key) invariant_failed("internal error: entered unreachable code: none merged, with some to");
      // Stop here when the budget is used up or keys are left; a column the
      // turn took nothing from is never where it stops.
      if (last_key && (left || w.merged >= budget)) {
        w.column = col;
        // The mark outlives the walk's view of the key.
        w.key = std::make_shared<const std::string>(*last_key);
        WriterMutexLock marks(frozen->marks_mu);
        frozen->marks.push_back(MergeMark{c, col, w.key});
        pushed_mark = true;
        break;
      }
      if (col == kColumnCount - 1) w.finished = true;
    }
    if (w.status && w.finished) frozen->merged_at.store(c);
  }

  auto undo = [&](LmdbError e) -> LmdbResult<uint64_t> {
    MutexLock slot(merge_mu_);
    if (pushed_mark) {
      WriterMutexLock marks(frozen->marks_mu);
      if (!frozen->marks.empty() && frozen->marks.back().commit == c) frozen->marks.pop_back();
    }
    frozen->merged_at.store(kCommitMax);
    return e;
  };
  if (!w.status) {
    LmdbError e = w.status.error();
    { Txn dropped = std::move(txn); }
    return undo(e);
  }

  auto finish = [&]() -> LmdbStatus {
    if (!w.finished) {
      std::string pos = u64be(bound);
      pos.push_back(static_cast<char>(w.column));
      pos.append(*w.key);
      if (auto r = txn.put(tables.meta, meta_key::merging, pos); !r) return r.error();
    } else {
      if (auto r = txn.del(tables.meta, meta_key::merging); !r) return r.error();
      if (tables.has_filed) {
        // The layer's commits are in LMDB now: their change sets go.
        std::vector<std::string> gone;
        {
          auto cur = txn.open_cursor(tables.filed);
          if (!cur) return cur.error();
          for (auto r = cur->first();; r = cur->next()) {
            if (!r) return r.error();
            if (!*r) break;
            std::string_view k = (*r)->key;
            if (auto n = read_native_key(k); k.size() == 8 && n && *n > bound) break;
            gone.emplace_back(k);
          }
        }
        for (const std::string& k : gone)
          if (auto r = txn.del(tables.filed, k); !r) return r.error();
      }
    }
    if (auto r = txn.put(tables.meta, meta_key::commit, u64be(c)); !r) return r.error();
    if (int rc = fail_point("merge.before_commit")) return LmdbError{rc};
    return Txn::commit(std::move(txn));
  };
  if (auto st = finish(); !st) {
    if (txn.valid()) {
      Txn dropped = std::move(txn);
    }
    return undo(st.error());
  }

  end_merge_turn(TurnOutcome{w.finished, w.column, std::move(w.key)});
  return w.merged;
}

LmdbResult<uint64_t> Memtable::merge_all(Environments& envs, const Tables& tables) {
  uint64_t total = 0;
  while (newest_layer_keys() != 0 || is_merging()) {
    auto r = merge(envs, tables, kCommitMax);
    if (!r) return r.error();
    total += *r;
  }
  return total;
}

// ---------------------------------------------------------------------------
// Replaying the filed change sets at open

LmdbStatus Memtable::refile_journal(Environments& envs, const Tables& tables) {
  if (!tables.has_filed) return {};
  auto begun = envs.begin(MDB_RDONLY);
  if (!begun) return begun.error();
  Txn txn = std::move(begun).value();

  struct Pending {
    uint64_t bound;
    uint8_t column;
    std::string key;
  };
  std::optional<Pending> pending;
  {
    auto m = txn.get(tables.meta, meta_key::merging);
    if (!m) return m.error();
    if (*m && (*m)->size() >= 9 && static_cast<uint8_t>((**m)[8]) < kColumnCount)
      pending = Pending{load_u64be((*m)->data()), static_cast<uint8_t>((**m)[8]), std::string((*m)->substr(9))};
  }
  auto resume = [&]() REQUIRES(writer_thread) {
    freeze(pending->bound);
    restore_merge_position(pending->column, pending->key);
    pending.reset();
  };

  auto cur = txn.open_cursor(tables.filed);
  if (!cur) return cur.error();
  uint64_t entries = 0;
  for (auto r = cur->first();; r = cur->next()) {
    if (!r) return r.error();
    if (!*r) break;
    ++entries;
    std::string_view k = (*r)->key;
    // The layer being merged held exactly the commits up to the bound.
    if (pending && k.size() == 8)
      if (auto n = read_native_key(k); n && *n > pending->bound) resume();
    std::string_view set = (*r)->value;
    while (set.size() >= 4) {
      auto col = static_cast<uint8_t>(set[0]);
      bool is_delete = set[1] == 1;
      size_t kl = static_cast<unsigned char>(set[2]) | (static_cast<size_t>(static_cast<unsigned char>(set[3])) << 8);
      set.remove_prefix(4);
      // A value longer than a slot holds can't have been filed either.
      bool readable = col < kColumnCount && set.size() > kl &&
                      static_cast<unsigned char>(set[kl]) <= 15 &&
                      set.size() - kl - 1 >= static_cast<unsigned char>(set[kl]);
      if (!readable) {
        KLOG(Error, kStoreLog, "a commit's changes to the indexes can't be read");
        break;
      }
      std::string_view key = set.substr(0, kl);
      size_t vl = static_cast<unsigned char>(set[kl]);
      std::string_view value = set.substr(kl + 1, vl);
      set.remove_prefix(kl + 1 + vl);
      // Commit 1: every reader sees what was committed before the restart.
      if (is_delete) del(col, key, value, 1);
      else put(col, key, value, 1);
    }
    // Already filed: never file them again.
    take_change_set();
    clear_pending_commit();
  }
  if (pending) resume();
  if (entries > 0) KLOG(Info, kStoreLog, "filed again the index changes of {} commits not merged", entries);
  return {};
}

}  // namespace kavro
