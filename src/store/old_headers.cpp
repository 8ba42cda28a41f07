/*
 * Copies headers out of stored event records into the headers file, from the highest seq down, in
 * turns of bounded size. Meta headers_below marks the progress: filing goes on strictly below it,
 * and a missing key means nothing is left to file. Opening reads or sets that mark, then each
 * file_old_headers call moves it down and the last one deletes it. The headers_filed flag in
 * memory follows whether the key is gone. Without a headers file the functions return early and
 * leave both alone.
 */
#include "store/old_headers.h"

#include <lmdb.h>

#include <utility>
#include <vector>

#include "headers/headers.h"
#include "log/log.h"
#include "store/log_target.h"
#include "store/store.h"

namespace kavro {

namespace {

// Records one filing turn visits at most.
constexpr size_t kFilingTurn = 4096;

}  // namespace

LmdbStatus read_headers_below(Store& store) {
  if (!store.side_files().headers()) return {};
  auto txn = store.begin_read();
  if (!txn) return txn.error();
  auto v = txn->get(store.tables.meta, meta_key::headers_below);
  if (!v) return v.error();
  store.side_files().set_headers_filed(!v->has_value());
  return {};
}

LmdbStatus init_headers_below(Store& store, bool writable, bool reused) {
  const Tables& tables = store.tables;
  if (!store.side_files().headers()) return {};
  if (!writable) return read_headers_below(store);
  if (reused) {
    // Only reads, but in a write transaction: where its writes will go on.
    auto w = store.begin_write();
    if (!w) return w.error();
    auto v = w->txn().get(tables.meta, meta_key::headers_below);
    if (!v) return v.error();
    store.side_files().set_headers_filed(!v->has_value());
    return {};
  }

  // A new file holds no header of any stored event: file from next_seq down.
  auto w = store.begin_write();
  if (!w) return w.error();
  Txn& txn = w->txn();
  if (auto d = txn.del(tables.meta, meta_key::headers_below); !d) return d.error();
  MDB_stat st;
  if (int rc = mdb_stat(txn.raw(tables.events.env), tables.events.dbi, &st); rc != 0) return LmdbError{rc};
  if (st.ms_entries == 0) {
    store.side_files().set_headers_filed(true);
    return {};  // dropping the transaction aborts it
  }
  auto read = read_next_seq(txn, tables, store.side_files().dir());
  if (!read) return read.error();
  // The outer result carries LMDB errors, the inner one a damaged next_seq. LmdbStatus has no room
  // for the inner message, so it's logged here.
  if (!*read) {
    KLOG(Error, kStoreLog, "{}", read->error().message());
    return LmdbError{MDB_CORRUPTED};
  }
  // Store::open has run drop_uncommitted_records by now, so every stored record lies below
  // next_seq.
  if (auto p = txn.put(tables.meta, meta_key::headers_below, u64be(**read)); !p) return p.error();
  if (auto c = w->commit(); !c) return c;
  store.side_files().set_headers_filed(false);
  return {};
}

LmdbResult<bool> file_old_headers(Store& store) {
  const Tables& tables = store.tables;
  if (!store.side_files().headers()) return false;
  auto w = store.begin_write();
  if (!w) return w.error();
  Txn& txn = w->txn();
  auto below = txn.get(tables.meta, meta_key::headers_below);
  if (!below) return below.error();
  if (!*below) {
    store.side_files().set_headers_filed(true);
    return false;
  }
  const uint64_t from = read_u64be(**below).value_or(0);

  std::vector<std::pair<uint64_t, Header>> found;
  size_t visited = 0;
  uint64_t lowest = 0;
  {
    auto cur = txn.open_cursor(tables.events);
    if (!cur) return cur.error();
    const auto key = native_key(from);
    // Finds the first record at or after `from`, so the one before it is next to file. With
    // records 5, 7 and 9, from 8 lands on 9 and steps back to 7; from 10 finds none, and last()
    // gives 9.
    auto at = cur->get(MDB_SET_RANGE, key_view(key));
    if (!at) return at.error();
    // The record at headers_below itself was filed by the turn that set it.
    auto kv = *at ? cur->prev() : cur->last();
    if (!kv) return kv.error();
    std::optional<KeyValue> rec = *kv;
    while (rec) {
      lowest = read_native_key(rec->key).value_or(0);
      ++visited;
      if (auto h = Header::of_record(rec->value)) found.emplace_back(lowest, *h);
      if (visited == kFilingTurn) break;
      auto p = cur->prev();
      if (!p) return p.error();
      rec = *p;
    }
  }

  // Written before the new headers_below commits: if the commit fails, the next turn files the
  // same records again.
  for (const auto& [seq, h] : found) {
    if (auto st = store.side_files().headers()->write(seq, h); !st)
      KLOG(Error, kStoreLog, "writing an event's header failed: {}", st.error().message());
  }

  // Records without a header count too. With seqs 1 to 10000, turns end at 5905 and 1809, and the
  // third visits 1808 and finishes. When exactly 4096 are left, one more turn visits none and
  // deletes the key.
  const bool finished = visited < kFilingTurn;
  if (finished) {
    if (auto d = txn.del(tables.meta, meta_key::headers_below); !d) return d.error();
  } else {
    if (auto p = txn.put(tables.meta, meta_key::headers_below, u64be(lowest)); !p) return p.error();
  }
  if (auto c = w->commit(); !c) return c.error();
  // Set only after the commit, so the flag never runs ahead of the stored mark.
  if (finished) store.side_files().set_headers_filed(true);
  return !finished;
}

}  // namespace kavro
