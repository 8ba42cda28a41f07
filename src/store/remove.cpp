// Taking stored events out of the indexes: unindexing a current version,
// keeping a replaced one as history, removing an event (its seq goes to
// unlinked for the forget phase), and relinking the newest older version of
// an address once its current version is gone.
#include <cstring>

#include "log/log.h"
#include "store/hooks.h"
#include "store/index_entries.h"
#include "store/log_target.h"
#include "store/record_reads.h"
#include "store/remove.h"
#include "store/store.h"

namespace kavro {

namespace {

// A stored record that doesn't decode is damage in the database, not a fault
// of the writer: the removal fails with the seq in the log and the writer goes on.
LmdbError undecodable(uint64_t seq) {
  KLOG(Error, kStoreLog, "the record of event {} can't be decoded", seq);
  return LmdbError{MDB_CORRUPTED};
}

// The record under seq with its header, read into `held`; false when absent
// or unlinked. The view points into `held`'s bytes, which stay where they are.
struct HeldRecord {
  std::string bytes;
  RecordView view;
};

LmdbResult<bool> read_held(Store& store, Txn& txn, uint64_t seq, HeldRecord& held) {
  auto rec = record_by_seq(store.tables, txn, seq);
  if (!rec) return rec.error();
  if (!*rec) return false;
  held.bytes = std::move(**rec);
  std::optional<RecordView> view = Record::decode_header(held.bytes);
  if (!view) return undecodable(seq);
  held.view = *view;
  return true;
}

// The record to take out under seq: the one its successor's insert has read
// already, or else read into `held`; none when absent or unlinked.
LmdbResult<const RecordView*> record_to_remove(Store& store, Txn& txn, uint64_t seq, const ReplacedVersion* replaced,
                                               HeldRecord& held) {
  if (replaced) return &replaced->record;
  auto found = read_held(store, txn, seq, held);
  if (!found) return found.error();
  return *found ? &held.view : nullptr;
}

Memtable::Stored stored_of(const ReplacedVersion* replaced) {
  return replaced && replaced->indexed_here ? Memtable::Stored::known : Memtable::Stored::look_up;
}

}  // namespace

LmdbResult<bool> delete_value(Store& store, WriteTxn& wtxn, Table table, std::string_view key,
                              std::string_view value, Memtable::Stored stored) {
  Txn& txn = wtxn.txn();
  // Every transaction the store begins pins a view; one without it was not
  // begun by the store and must not record memtable changes.
  const MemtableView* view = txn.memtable_view();
  if (!view) invariant_failed("a store's write transaction");
  std::optional<uint8_t> col = view->column_of(table);
  if (!col) return txn.del(table, key, value);
  return store.memtable().delete_if_present(txn, *view, table, *col, key, value, wtxn.commit_number(), stored);
}

LmdbResult<bool> replace_value(Store& store, WriteTxn& wtxn, Table table, std::string_view key,
                               std::string_view old_value, std::string_view new_value, Memtable::Stored stored) {
  Txn& txn = wtxn.txn();
  const MemtableView* view = txn.memtable_view();
  if (!view) invariant_failed("a store's write transaction");
  std::optional<uint8_t> col = view->column_of(table);
  if (col)
    return store.memtable().replace_if_present(txn, *view, table, *col, key, old_value, new_value,
                                               wtxn.commit_number(), stored);
  auto deleted = txn.del(table, key, old_value);
  if (!deleted) return deleted.error();
  if (auto st = put_index_value(store, wtxn, table, key, new_value); !st) return st.error();
  return *deleted;
}

LmdbStatus drop_trust_entry(const Store& store, Txn& txn, uint64_t seq, const RecordView& record) {
  // A profile's trust ranking entry is the store's own (written at insert),
  // kept at the author's current estimate by the ranking walk.
  if (record.kind() != 0 || !store.settings().wot) return {};
  auto node = Wot::read_node(txn, store.tables, record.pubkey());
  if (!node) return node.error();
  if (*node && (*node)->estimate > 0) {
    const std::string rank = ProfileRankValue{static_cast<uint64_t>((*node)->estimate), seq}.encode();
    if (auto r = txn.del(store.tables.ranked, kProfileRankKey, rank); !r) return r.error();
  }
  return {};
}

LmdbStatus unindex_event(WriteTxn& wtxn, uint64_t seq, const RecordView& record, const std::vector<IndexEntry>* given,
                         Memtable::Stored stored) {
  Store& store = wtxn.store();
  const Tables& tables = store.tables;
  const StoreSettings& settings = store.settings();
  Txn& txn = wtxn.txn();
  const IndexValue iv{record.created_at(), seq};
  const std::string value = iv.encode();
  const std::string_view pubkey(reinterpret_cast<const char*>(record.pubkey()), 32);

  if (DerivedData* derived = store.derived()) {
    if (auto st = derived->forget(store, wtxn, seq, record); !st) return st;
  }
  if (auto st = drop_trust_entry(store, txn, seq, record); !st) return st;

  // Given entries: the successor has swapped the author's and created values already.
  if (!given) {
    if (auto r = delete_value(store, wtxn, tables.authors, pubkey, AuthorValue{iv, record.kind()}.encode(), stored);
        !r)
      return r.error();
  }

  std::vector<IndexEntry> computed;
  if (!given) computed = index_entries(store, record);
  const std::vector<IndexEntry>& entries = given ? *given : computed;
  for (size_t i = 0; i < entries.size(); ++i) {
    const IndexEntry& entry = entries[i];
    prefetch_deletes(store, txn, entries, i);
    if (auto r = delete_value(store, wtxn, entry.table, entry.key, value, stored); !r) return r.error();
    if (entry.table == tables.tags) {
      // Few keys have a sketch: look for one before counting what is left.
      auto sketch = txn.get(tables.hll, entry.key);
      if (!sketch) return sketch.error();
      if (!*sketch) continue;
      auto left = count_values(txn, txn.memtable_view(), tables.tags, entry.key);
      if (!left) return left.error();
      if (*left == 0) {
        if (auto r = txn.del(tables.hll, entry.key); !r) return r.error();
      }
    }
  }

  if (std::optional<std::string> address = Record::replaceable_address(record)) {
    auto current = txn.get(tables.replaceable, *address);
    if (!current) return current.error();
    if (*current && read_u64be(**current) == seq) {
      if (auto r = txn.del(tables.replaceable, *address); !r) return r.error();
      // Only while it is the current list: a replaced one's follows were
      // already moved to its successor's.
      if (record.kind() == 3 && settings.wot) {
        const WotParams& w = *settings.wot;
        if (auto st = Wot::update_follows(txn, tables, w.damping_ppm, w.threshold, record.pubkey(),
                                          Record::p_tag_pubkeys(record), PubkeyList{});
            !st)
          return st;
      }
    }
  }

  if (!given) {
    if (auto r = delete_value(store, wtxn, tables.created, kListKey, value, stored); !r) return r.error();
  }
  return {};
}

LmdbResult<bool> unindex_replaced(WriteTxn& wtxn, uint64_t seq, const ReplacedVersion* replaced) {
  HeldRecord held;
  auto record = record_to_remove(wtxn.store(), wtxn.txn(), seq, replaced, held);
  if (!record) return record.error();
  if (!*record) return false;
  if (auto st = unindex_event(wtxn, seq, **record, replaced ? &replaced->gone : nullptr, stored_of(replaced)); !st)
    return st.error();
  return true;
}

void StoreGuards::set_sweeping(std::shared_ptr<const SeqSet> seqs) {
  MutexLock lock(sweeping_mu_);
  sweeping_.swap(seqs);  // the old set is released after the lock
}

bool StoreGuards::being_swept(uint64_t seq) {
  MutexLock lock(sweeping_mu_);
  return sweeping_ && sweeping_->contains(seq);
}

LmdbResult<bool> Store::remove_event(WriteTxn& wtxn, uint64_t seq, bool consult_sweeping,
                                     const ReplacedVersion* replaced) {
  if (consult_sweeping && guards_.being_swept(seq)) return false;
  Txn& txn = wtxn.txn();
  HeldRecord held;
  auto found = record_to_remove(*this, txn, seq, replaced, held);
  if (!found) return found.error();
  if (!*found) return false;
  const RecordView& record = **found;

  if (auto st = unindex_event(wtxn, seq, record, replaced ? &replaced->gone : nullptr, stored_of(replaced)); !st)
    return st.error();

  if (std::optional<std::string> address = Record::replaceable_address(record)) {
    const std::string value = IndexValue{record.created_at(), seq}.encode();
    if (auto r = txn.del(tables.history, *address, value); !r) return r.error();
  }
  if (record.has_expiration) {
    const std::string value = ExpiringValue{record.expiration, seq}.encode();
    if (auto r = txn.del(tables.expiring, kListKey, value); !r) return r.error();
  }
  const std::string_view id(reinterpret_cast<const char*>(record.id()), 32);
  if (auto r = delete_value(*this, wtxn, tables.ids, id, u64be(seq)); !r) return r.error();
  const auto key = native_key(seq);
  if (auto r = txn.put(tables.unlinked, key_view(key), std::string_view(), 0); !r) return r.error();
  writer_state_.set_unlinked_pending(true);
  return true;
}

LmdbStatus relink_previous(WriteTxn& wtxn, std::string_view address, uint32_t now, std::vector<uint64_t>& removed,
                           const SeqSet* plan) {
  Store& store = wtxn.store();
  const Tables& tables = store.tables;
  Txn& txn = wtxn.txn();
  std::vector<uint64_t> seqs;
  {
    auto cursor = txn.open_cursor(tables.history);
    if (!cursor) return cursor.error();
    auto r = cursor->set_key(address);
    while (true) {
      if (!r) return r.error();
      if (!*r) break;
      if (auto iv = IndexValue::decode((*r)->value)) seqs.push_back(iv->seq);
      r = cursor->get(MDB_NEXT_DUP);
    }
  }

  struct Best {
    uint64_t seq = 0;
    uint32_t created_at = 0;
    std::array<uint8_t, 32> id{};
  };
  std::optional<Best> best;
  for (uint64_t seq : seqs) {
    // A version the deletion removes too: brought back under a new seq, it
    // would outlive the deletion.
    if (plan && plan->contains(seq)) continue;
    auto live = store.live_record_at(txn, seq, now);
    if (!live) return live.error();
    if (!*live) continue;
    Best b{seq, (*live)->created_at(), {}};
    std::memcpy(b.id.data(), (*live)->id(), 32);
    if (!best || b.created_at > best->created_at ||
        (b.created_at == best->created_at && (b.id < best->id || (b.id == best->id && b.seq > best->seq))))
      best = b;
  }
  if (!best) return {};

  auto record = record_by_seq(tables, txn, best->seq);
  if (!record) return record.error();
  if (!*record) return {};
  auto done = store.remove_event(wtxn, best->seq, true);
  if (!done) return done.error();
  // The deletion worker is removing that version itself: it stays as it is.
  if (!*done) return {};
  removed.push_back(best->seq);
  InsertOutcome out = store.insert(wtxn, **record, nullptr, now, removed);
  if (out.code == InsertOutcome::error) return LmdbError{out.lmdb_code};
  return {};
}

}  // namespace kavro
