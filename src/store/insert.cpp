// Inserting one event in the writer's transaction: once the reads that decide
// it (insert_reads.h) have passed, the record and its entries, the version it
// replaces, and the history each address keeps.
#include <algorithm>

#include <absl/container/flat_hash_map.h>

#include "headers/headers.h"
#include "log/log.h"
#include "store/hll_store.h"
#include "store/index_entries.h"
#include "store/insert_reads.h"
#include "store/log_target.h"
#include "store/record_reads.h"
#include "store/remove.h"
#include "store/store.h"
#include "store/versions.h"
#include "tally/tally.h"

namespace kavro {

namespace {

InsertOutcome outcome(InsertOutcome::Code code, uint64_t seq = 0) { return {code, seq, 0}; }

// The values under a key of an LMDB duplicate-sorted table, and the cursor
// placed on the first of them; none when the key is absent.
struct DupCount {
  Cursor cursor;
  uint64_t count = 0;
  std::string_view first;
};

LmdbResult<std::optional<DupCount>> count_dups(Txn& txn, Table table, std::string_view key) {
  auto cursor = txn.open_cursor(table);
  if (!cursor) return cursor.error();
  auto r = cursor->set_key(key);
  if (!r) return r.error();
  if (!*r) return std::optional<DupCount>();
  std::string_view first = (*r)->value;
  size_t n = 0;
  if (int rc = mdb_cursor_count(cursor->raw(), &n); rc != 0) return LmdbError{rc};
  return std::optional<DupCount>(DupCount{std::move(cursor).value(), n, first});
}

// Deletes the records under seqs from `from` up to `to` (not included). With
// the records writer the deletes go to it, after the batch's puts; the keys
// are found in the batch's snapshot of the events environment, which holds
// whatever the records writer committed before this batch began (write_batch
// lets it finish with a failed batch before the next one begins).
LmdbStatus drop_abandoned_records(Txn& txn, Table events, uint64_t from, uint64_t to) {
  std::vector<std::string> keys;
  {
    // A raw cursor: the transaction's own reads of a deferred table go by
    // key, and its deferred writes are all at or above `to`.
    MDB_cursor* raw = nullptr;
    if (int rc = mdb_cursor_open(txn.raw(events.env), events.dbi, &raw); rc != 0) return LmdbError{rc};
    Cursor cursor(raw);
    const auto start = native_key(from);
    for (auto r = cursor.get(MDB_SET_RANGE, key_view(start));; r = cursor.next()) {
      if (!r) return r.error();
      if (!*r) break;
      const std::optional<uint64_t> seq = read_native_key((*r)->key);
      if (!seq || *seq >= to) break;
      keys.emplace_back((*r)->key);
    }
  }
  for (const std::string& key : keys) {
    if (auto d = txn.del(events, key); !d) return d.error();
  }
  return {};
}

// The replaced version's entries its successor lacks, in their order; `kept`
// marks each of the successor's entries the replaced version has too, an
// entry of one paired with at most one of the other.
std::vector<IndexEntry> entries_gone(std::vector<IndexEntry> old_entries, const std::vector<IndexEntry>& now,
                                     std::vector<char>& kept) {
  constexpr uint32_t kNone = ~uint32_t{0};
  // The successor's entries by key, those sharing a key chained in their order.
  absl::flat_hash_map<std::string_view, uint32_t> first;
  first.reserve(now.size());
  std::vector<uint32_t> next(now.size(), kNone);
  for (size_t i = now.size(); i-- > 0;) {
    auto [it, added] = first.try_emplace(now[i].key, static_cast<uint32_t>(i));
    if (!added) {
      next[i] = it->second;
      it->second = static_cast<uint32_t>(i);
    }
  }
  kept.assign(now.size(), 0);
  std::vector<IndexEntry> gone;
  for (IndexEntry& e : old_entries) {
    uint32_t j = kNone;
    if (auto it = first.find(e.key); it != first.end()) j = it->second;
    while (j != kNone && (kept[j] || !(now[j].table == e.table))) j = next[j];
    if (j != kNone) {
      kept[j] = 1;
    } else {
      gone.push_back(std::move(e));
    }
  }
  return gone;
}

}  // namespace

LmdbResult<std::optional<uint64_t>> current_version_of(const Store& store, Txn& txn, std::string_view address) {
  auto r = txn.get(store.tables.replaceable, address);
  if (!r) return r.error();
  if (!*r) return std::optional<uint64_t>();
  // A value of another length names no event of ours.
  return read_u64be(**r);
}

LmdbResult<bool> history_full_for(const Store& store, Txn& txn, std::string_view address, uint32_t created_at) {
  auto dups = count_dups(txn, store.tables.history, address);
  if (!dups) return dups.error();
  if (!*dups || (*dups)->count < store.settings().history_max_versions) return false;
  auto oldest = IndexValue::decode((*dups)->first);
  return oldest && created_at < oldest->created_at;
}

LmdbResult<uint64_t> trim_history(Store& store, WriteTxn& wtxn, std::string_view address,
                                  std::vector<uint64_t>& removed) {
  const StoreSettings& settings = store.settings();
  Txn& txn = wtxn.txn();
  std::vector<uint64_t> oldest;
  {
    auto dups = count_dups(txn, store.tables.history, address);
    if (!dups) return dups.error();
    if (!*dups || (*dups)->count <= settings.history_max_versions) return uint64_t{0};
    const uint64_t excess = (*dups)->count - settings.history_max_versions;
    auto current = current_version_of(store, txn, address);
    if (!current) return current.error();
    // Oldest first; the current version always stays.
    Cursor& cursor = (*dups)->cursor;
    std::optional<std::string_view> v = (*dups)->first;
    while (v && oldest.size() < excess) {
      if (auto iv = IndexValue::decode(*v); iv && iv->seq != *current) oldest.push_back(iv->seq);
      auto next = cursor.get(MDB_NEXT_DUP);
      if (!next) return next.error();
      v.reset();
      if (*next) v = (*next)->value;
    }
  }
  uint64_t n = 0;
  for (uint64_t seq : oldest) {
    auto done = store.remove_event(wtxn, seq, true);
    if (!done) return done.error();
    if (*done) {
      removed.push_back(seq);
      ++n;
    }
  }
  return n;
}

namespace {

// Hands out the next seq and writes the record, its header, ids and expiring entries.
LmdbResult<uint64_t> store_record(WriteTxn& wtxn, const RecordView& record, const SharedBytes& shared)
    REQUIRES(writer_thread) {
  Store& store = wtxn.store();
  const Tables& tables = store.tables;
  const std::shared_ptr<HeadersFile>& headers = store.side_files().headers();
  WriterState& state = store.writer_state();
  Txn& txn = wtxn.txn();
  auto read = read_next_seq(txn, tables, store.side_files().dir());
  if (!read) return read.error();
  auto next = std::move(read).value();
  if (!next) {
    // Counting from 1 again would overwrite stored records.
    KLOG(Error, kStoreLog, "{}", next.error().message());
    return LmdbError{MDB_CORRUPTED};
  }
  const uint64_t seq = std::max(*next, state.next_seq_floor());
  if (seq >= kSeqLimit) invariant_failed("the relay has run out of sequence numbers");
  // Seqs that abandoned transactions handed out: their headers may have been
  // written, and their records too, since "bodies" commits before "main" and
  // the records writer also commits on its own. Once this commit moves
  // next_seq past them, opening's clean-up would never find those records.
  if (headers && headers->writable()) {
    for (uint64_t s = *next; s < seq; ++s) headers->clear(s);
  }
  if (seq > *next) {
    if (auto st = drop_abandoned_records(txn, tables.events, *next, seq); !st) return st.error();
  }
  state.handed_out(*next, seq);

  const auto key = native_key(seq);
  auto put = shared ? txn.put(tables.events, key_view(key), shared, MDB_APPEND)
                    : txn.put(tables.events, key_view(key), record.bytes, MDB_APPEND);
  if (!put) return put.error();
  // Not past the last key: replace whatever is stored under it.
  if (!*put) {
    put = txn.put(tables.events, key_view(key), record.bytes, 0);
    if (!put) return put.error();
  }

  if (headers) {
    if (std::optional<Header> h = Header::of_record(record.bytes)) {
      if (Status st = headers->write(seq, *h); !st)
        KLOG(Error, kStoreLog, "writing an event's header failed: {}", st.error().message());
    }
  }

  const std::string_view id(reinterpret_cast<const char*>(record.id()), 32);
  if (auto st = put_index_value(store, wtxn, tables.ids, id, u64be(seq)); !st) return st.error();

  if (record.has_expiration) {
    auto r = txn.put(tables.expiring, kListKey, ExpiringValue{record.expiration, seq}.encode(), MDB_NODUPDATA);
    if (!r) return r.error();
  }

  auto r = txn.put(tables.meta, meta_key::next_seq, u64be(seq + 1), 0);
  if (!r) return r.error();
  return seq;
}

}  // namespace

InsertOutcome Store::insert(WriteTxn& wtxn, std::string_view bytes, const std::vector<IndexEntry>* entries,
                            uint32_t now, std::vector<uint64_t>& removed, const SharedBytes& shared,
                            const DerivedPrep* prepared) {
  if (shared && (shared->data() != bytes.data() || shared->size() != bytes.size()))
    invariant_failed("the shared record is the record inserted");
  std::optional<RecordView> decoded = Record::decode_header(bytes);
  if (!decoded) invariant_failed("an encoded record");
  const RecordView& record = *decoded;
  const uint16_t kind = record.kind();
  const uint32_t created_at = record.created_at();
  Txn& txn = wtxn.txn();

  if (record.has_expiration && record.expiration <= now) return outcome(InsertOutcome::expired);

  auto gate = read_insert_gate(*this, txn, record, now);
  if (!gate) return InsertOutcome::failed(gate.error());
  switch (gate->end) {
    case InsertGate::End::go: break;
    case InsertGate::End::duplicate: return outcome(InsertOutcome::duplicate);
    case InsertGate::End::deleted: return outcome(InsertOutcome::deleted);
    case InsertGate::End::superseded: return outcome(InsertOutcome::superseded);
  }
  const std::optional<std::string>& address = gate->address;
  const std::optional<uint64_t> previous = gate->previous;
  const bool history = gate->history;

  if (!gate->newer) {
    // An older version the history has room for.
    auto seq = store_record(wtxn, record, shared);
    if (!seq) return InsertOutcome::failed(seq.error());
    if (auto st = put_index_value(*this, wtxn, tables.history, *address, IndexValue{created_at, *seq}.encode()); !st)
      return InsertOutcome::failed(st.error());
    if (auto t = trim_history(*this, wtxn, *address, removed); !t) return InsertOutcome::failed(t.error());
    return outcome(InsertOutcome::stored_older, *seq);
  }

  // The new current version.
  auto stored = store_record(wtxn, record, shared);
  if (!stored) return InsertOutcome::failed(stored.error());
  const uint64_t seq = *stored;
  const IndexValue iv{created_at, seq};
  const std::string value = iv.encode();
  const std::string_view pubkey(reinterpret_cast<const char*>(record.pubkey()), 32);

  std::vector<IndexEntry> computed;
  if (!entries) {
    computed = index_entries(*this, record);
    entries = &computed;
  }
  // The replaced version, when it is to be taken out of the indexes below:
  // under each key both versions index, its value is swapped for this one's
  // in one lookup, and its removal takes out only its other entries.
  std::optional<std::vector<IndexEntry>> gone;
  std::vector<char> kept;
  IndexValue replaced{};
  std::string replaced_value;
  std::optional<std::string> replaced_record;
  std::optional<RecordView> replaced_view;
  // The current version, indexed here and no sweep taking its entries out:
  // each of them is in the indexes, and none is looked up in LMDB first.
  Memtable::Stored replaced_stored = Memtable::Stored::look_up;
  const bool swept = previous && guards_.being_swept(*previous);
  if (previous && (history || !swept)) {
    auto old = record_by_seq(tables, txn, *previous);
    if (!old) return InsertOutcome::failed(old.error());
    replaced_record = std::move(*old);
    if (replaced_record) replaced_view = Record::decode_header(*replaced_record);
    // Absent or undecodable: the removal below finds that out itself.
    if (replaced_view) {
      replaced = IndexValue{replaced_view->created_at(), *previous};
      replaced_value = replaced.encode();
      gone = entries_gone(index_entries(*this, *replaced_view), *entries, kept);
      const uint64_t own_from = writer_state_.own_seqs_from();
      if (own_from != 0 && *previous >= own_from && !swept)
        replaced_stored = Memtable::Stored::known;
    }
  }

  const std::string author_value = AuthorValue{iv, kind}.encode();
  if (gone) {
    if (auto r = replace_value(*this, wtxn, tables.created, kListKey, replaced_value, value, replaced_stored); !r)
      return InsertOutcome::failed(r.error());
    // The same author and kind: only the version's place differs.
    const std::string replaced_author = AuthorValue{replaced, kind}.encode();
    if (auto r = replace_value(*this, wtxn, tables.authors, pubkey, replaced_author, author_value, replaced_stored); !r)
      return InsertOutcome::failed(r.error());
  } else {
    if (auto st = put_index_value(*this, wtxn, tables.created, kListKey, value); !st)
      return InsertOutcome::failed(st.error());
    if (auto st = put_index_value(*this, wtxn, tables.authors, pubkey, author_value); !st)
      return InsertOutcome::failed(st.error());
  }

  // Each tags key's tally line is a likely miss: ask for all of them first, so
  // that they come in together while the puts go on.
  const TallySketch& sketch = counters_.tally();
  for (const IndexEntry& e : *entries)
    if (e.table == tables.tags) sketch.prefetch(TallySketch::slot_of(e.key));
  for (size_t i = 0; i < entries->size(); ++i) {
    const IndexEntry& e = (*entries)[i];
    if (gone && kept[i]) {
      if (auto r = replace_value(*this, wtxn, e.table, e.key, replaced_value, value, replaced_stored); !r)
        return InsertOutcome::failed(r.error());
    } else if (auto st = put_index_value(*this, wtxn, e.table, e.key, value); !st) {
      return InsertOutcome::failed(st.error());
    }
    if (e.table == tables.tags) {
      if (auto st = update_hll(*this, wtxn, e.key, record.pubkey()); !st) return InsertOutcome::failed(st.error());
    }
  }

  if (auto st = derive_at_insert(*this, wtxn, seq, record, prepared); !st) return InsertOutcome::failed(st.error());

  if (address) {
    auto r = txn.put(tables.replaceable, *address, u64be(seq), 0);
    if (!r) return InsertOutcome::failed(r.error());
    if (auto st = put_index_value(*this, wtxn, tables.history, *address, value); !st)
      return InsertOutcome::failed(st.error());
  }

  if (kind == 3 && settings_.wot) {
    PubkeyList old_follows;
    if (replaced_view) {
      old_follows = Record::p_tag_pubkeys(*replaced_view);
    } else if (previous) {
      auto old = record_by_seq(tables, txn, *previous);
      if (!old) return InsertOutcome::failed(old.error());
      if (*old) {
        if (auto v = Record::decode_header(**old)) old_follows = Record::p_tag_pubkeys(*v);
      }
    }
    auto st = Wot::update_follows(txn, tables, settings_.wot->damping_ppm, settings_.wot->threshold, record.pubkey(),
                                  old_follows, Record::p_tag_pubkeys(record));
    if (!st) return InsertOutcome::failed(st.error());
  }

  if (previous) {
    std::optional<ReplacedVersion> read;
    if (gone) read.emplace(ReplacedVersion{*replaced_view, *gone, replaced_stored == Memtable::Stored::known});
    const ReplacedVersion* known = read ? &*read : nullptr;
    if (history) {
      auto done = unindex_replaced(wtxn, *previous, known);
      if (!done) return InsertOutcome::failed(done.error());
      if (*done) removed.push_back(*previous);
      if (auto t = trim_history(*this, wtxn, *address, removed); !t) return InsertOutcome::failed(t.error());
    } else {
      auto done = remove_event(wtxn, *previous, true, known);
      if (!done) return InsertOutcome::failed(done.error());
      if (*done) removed.push_back(*previous);
      // Left to the sweep, the replaced version (of this author and kind) is
      // no longer the profile whose trust entry the ranking walk moves.
      if (!*done && swept) {
        if (auto st = drop_trust_entry(*this, txn, *previous, record); !st) return InsertOutcome::failed(st.error());
      }
    }
  } else if (address && history) {
    if (auto t = trim_history(*this, wtxn, *address, removed); !t) return InsertOutcome::failed(t.error());
  }

  if (auto st = after_current_stored(*this, wtxn, seq, record); !st) return InsertOutcome::failed(st.error());
  return outcome(InsertOutcome::stored, seq);
}

}  // namespace kavro
