// The index sweep: each stage a chunk at a time, in the worker's write
// transaction, with two read-ahead threads reading the pages it will touch.
#include "deletion/purge/sweep.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "compact/read_ahead.h"
#include "deletion/purge/log_target.h"
#include "deletion/purge/remove_seq.h"
#include "deletion/purge/sweep_tables.h"
#include "headers/headers.h"
#include "log/log.h"
#include "memtable/memtable.h"
#include "record/record.h"
#include "store/hooks.h"
#include "store/record_reads.h"
#include "store/store.h"
#include "store/warm.h"

namespace kavro {

namespace {

// The undoing and removing stages take at most this many seqs a chunk.
constexpr uint64_t kMostSeqs = 16'384;
// The records read-ahead: batches, their threads, how far ahead it may get.
constexpr uint64_t kAheadBatch = 4096;
constexpr uint64_t kAheadThreads = 64;
constexpr uint64_t kAheadWindow = 65'536;
constexpr unsigned kTableAheadWorkers = 16;

std::atomic<uint64_t> running_threads{0};

// A named thread, detached, or why there is none.
Status start_detached(const char* name, std::function<void()> body) {
  running_threads.fetch_add(1);
  auto t = key_ranges::start_thread([name, body = std::move(body)] {
    try {
      body();
    } catch (const std::exception& e) {
      // Reading ahead only makes the sweep faster: its faults never stop it.
      KLOG(Debug, kPurgeLog, "{} failed: {}", name, e.what());
    } catch (...) {
      KLOG(Debug, kPurgeLog, "{} failed", name);
    }
    running_threads.fetch_sub(1);
  });
  if (!t.ok()) running_threads.fetch_sub(1);
  if (!t.ok()) return std::move(t).error();
  pthread_setname_np(t->native_handle(), name);
  t->detach();
  return {};
}

}  // namespace

// What the writer shares with the "sweep-ahead" thread of one table.
struct SweepReadAhead {
  uint64_t table = 0;
  std::shared_ptr<SweepAheadCells> cells;
  // Cached once the thread has published them.
  std::shared_ptr<const std::vector<KeyRange>> ranges;
  ~SweepReadAhead() { cells->shared->stop.store(true); }
};

// What the writer shares with the "sweep-records" thread.
struct RecordsReadAhead {
  struct Cells {
    // Seqs the undoing stage has taken; only the writer adds.
    std::atomic<uint64_t> taken{0};
    std::atomic<bool> stop{false};
  };
  std::shared_ptr<Cells> cells = std::make_shared<Cells>();
  ~RecordsReadAhead() { cells->stop.store(true); }
};

namespace {

constexpr size_t kRankingChunk = 64;

// Reads the records the undoing stage is about to take, a window ahead of it.
void read_records_ahead(std::optional<uint64_t> after, SharedSeqSet plan, std::shared_ptr<Store> store,
                        std::shared_ptr<RecordsReadAhead::Cells> cells) {
  uint64_t read = 0;
  std::optional<uint64_t> position = after;
  while (!cells->stop.load(std::memory_order_relaxed)) {
    if (read > cells->taken.load(std::memory_order_relaxed) + kAheadWindow) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    const std::vector<uint64_t> batch = plan->take_after(position, kAheadBatch);
    if (batch.empty()) return;
    read += batch.size();
    position = batch.back();
    const size_t per = (batch.size() + kAheadThreads - 1) / kAheadThreads;
    std::atomic<bool> faulted{false};
    auto warm = [&](size_t from) {
      try {
        auto txn = store->begin_read();
        if (!txn) return;
        const size_t n = std::min(per, batch.size() - from);
        warm_record_pages(std::move(*txn), store->tables.events, std::span(batch).subspan(from, n));
        // And what undoing their rankings will read, 64 at a time.
        if (DerivedData* derived = store->derived()) {
          for (size_t at = from; at < from + n; at += kRankingChunk) {
            const size_t end = std::min(from + n, at + kRankingChunk);
            derived->prefetch_removals(*store, std::vector<uint64_t>(batch.begin() + at, batch.begin() + end));
          }
        }
      } catch (...) {
        faulted = true;
      }
    };
    std::vector<std::thread> threads;
    for (size_t from = 0; from < batch.size(); from += per) {
      if (auto t = key_ranges::start_thread([&warm, from] { warm(from); }); t.ok()) threads.push_back(std::move(*t));
      else warm(from);
    }
    for (auto& t : threads) t.join();
    if (faulted) return;
  }
}

// Tells the sweep's read-ahead of table `index` that the sweep is at `key`,
// starting one for that table first when none serves it.
void tell_read_ahead(SweepState& state, uint64_t index, Table table, std::string_view key) {
  if (!state.table_ahead || state.table_ahead->table != index) {
    auto cells = std::make_shared<SweepAheadCells>();
    const bool dup = kSweptTables[index].index_values;
    cells->table = TableInfo{"", table.env, table.dbi, dup, dup, false};
    auto ahead = std::make_shared<SweepReadAhead>();
    ahead->table = index;
    ahead->cells = cells;
    std::shared_ptr<Environments> envs = state.store->envs;
    if (auto st = start_detached("sweep-ahead", [envs, cells] { read_ahead_table(envs, cells, kTableAheadWorkers); });
        !st)
      KLOG(Debug, kPurgeLog, "no thread to read ahead: {}", st.error().one_line());
    // The old one's stop flag is set as it goes.
    state.table_ahead = std::move(ahead);
  }
  SweepReadAhead& ahead = *state.table_ahead;
  if (!ahead.ranges) ahead.ranges = ahead.cells->ranges();
  if (ahead.ranges) ahead.cells->shared->walker.store(range_of_key(*ahead.ranges, key), std::memory_order_relaxed);
}

uint64_t seqs_per_chunk(uint64_t limit) { return std::clamp<uint64_t>(limit, 1, kMostSeqs); }

LmdbResult<uint64_t> undo_chunk(SweepState& state, Stage stage, Store& store, WriteTxn& wtxn, uint64_t limit,
                                uint32_t now, std::vector<uint64_t>& removed) REQUIRES(writer_thread) {
  const uint64_t n = seqs_per_chunk(limit);
  const std::vector<uint64_t> batch = state.seqs->take_after(stage.after, n);
  if (state.store && !state.records_ahead) {
    auto ahead = std::make_shared<RecordsReadAhead>();
    if (auto st = start_detached("sweep-records",
                                 [after = stage.after, plan = state.seqs, handle = state.store, cells = ahead->cells] {
                                   read_records_ahead(after, plan, handle, cells);
                                 });
        !st)
      KLOG(Debug, kPurgeLog, "no thread to read ahead of a sweep: {}", st.error().one_line());
    // Kept either way: no later chunk tries again.
    state.records_ahead = std::move(ahead);
  }

  Txn& txn = wtxn.txn();
  uint64_t count = 0;
  for (const uint64_t seq : batch) {
    auto record = record_by_seq(store.tables, txn, seq);
    if (!record) return record.error();
    if (!*record) continue;
    const std::optional<RecordView> view = Record::decode_header(**record);
    if (!view) {
      // Damage on disk: what it counted toward can't be known, but its index
      // entries go with the others and its record with the removing stage.
      KLOG(Error, kPurgeLog, "the record of event {} can't be decoded; undoing what it counted toward is skipped", seq);
      continue;
    }
    if (Record::replaceable_address(*view)) {
      // One by one, so that an older version can become current (never one
      // the plan holds).
      auto r = remove_seq(store, wtxn, seq, now, removed, false, &*state.seqs);
      if (!r) return r.error();
      if (*r) ++count;
      continue;
    }
    if (DerivedData* derived = store.derived()) {
      if (auto st = derived->forget(store, wtxn, seq, *view); !st) return st.error();
    }
    if (view->has_expiration) {
      const std::string value = ExpiringValue{view->expiration, seq}.encode();
      if (auto r = txn.del(store.tables.expiring, kListKey, value); !r) return r.error();
    }
  }

  if (state.records_ahead) state.records_ahead->cells->taken.fetch_add(batch.size(), std::memory_order_relaxed);
  if (!batch.empty() && batch.size() == n) {
    stage.after = batch.back();
    state.examined += batch.size();
    state.stage = std::move(stage);
  } else {
    state.records_ahead.reset();
    state.examined = 0;
    state.stage = Stage{Stage::Kind::sweeping_table, std::nullopt, 0, std::nullopt};
  }
  return count;
}

// The seq an entry of a swept table names; none for an ids value that isn't 8
// bytes (left alone). A short index value is damage: logged, and the chunk fails.
LmdbResult<std::optional<uint64_t>> seq_of_entry(const SweptTable& swept, const KeyValue& e) {
  if (!swept.index_values) {
    auto seq = read_u64be(e.value);
    return seq;
  }
  if (e.value.size() < IndexValue::kSize) {
    const auto* k = reinterpret_cast<const uint8_t*>(e.key.data());
    KLOG(Error, kPurgeLog, "sweeping {} met a value of {} bytes, under [{:02x}]", swept.name, e.value.size(),
         fmt::join(k, k + e.key.size(), ", "));
    return LmdbError{MDB_CORRUPTED};
  }
  return std::optional<uint64_t>(load_seq48(e.value.data() + 4));
}

// The first entry at or after (key, value) in the table's order.
LmdbResult<std::optional<KeyValue>> place(Cursor& cursor, bool dup, const std::string& key, const std::string& value) {
  if (!dup) return cursor.get(MDB_SET_RANGE, key);
  auto at = cursor.get(MDB_GET_BOTH_RANGE, key, value);
  if (!at) return at;
  if (!*at) {
    // No value at or after it under the key: the first entry of the next key.
    auto k = cursor.get(MDB_SET_RANGE, key);
    if (!k || !*k) return k;
    if ((*k)->key != key) return k;
    return cursor.get(MDB_NEXT_NODUP);
  }
  // The key LMDB gives back for this move is the one passed in: read the
  // entry itself.
  return cursor.get(MDB_GET_CURRENT);
}

LmdbResult<uint64_t> sweep_chunk(SweepState& state, Stage stage, Store& store, WriteTxn& wtxn, uint64_t limit) {
  limit = std::max<uint64_t>(limit, 1);
  if (stage.table >= kSweepTables) {
    state.table_ahead.reset();
    state.stage = Stage{Stage::Kind::removing_records, std::nullopt, 0, std::nullopt};
    return uint64_t{0};
  }
  const SweptTable& swept = kSweptTables[stage.table];
  const Table table = store.tables.get(swept.id);
  const bool is_tags = swept.id == TableId::tags;
  Txn& txn = wtxn.txn();
  const SeqSet& plan = *state.seqs;

  uint64_t count = 0;
  std::optional<std::pair<std::string, std::string>> saved;
  std::vector<std::string> emptied_tags;  // tags keys that lost an entry
  {
    auto cursor = txn.open_cursor(table);
    if (!cursor) return cursor.error();
    auto entry = stage.at ? place(*cursor, swept.index_values, stage.at->first, stage.at->second) : cursor->first();
    std::string key, value;
    while (true) {
      if (!entry) return entry.error();
      if (!*entry) break;
      const KeyValue e = **entry;
      if (count == limit) {
        saved.emplace(std::string(e.key), std::string(e.value));
        break;
      }
      auto seq = seq_of_entry(swept, e);
      if (!seq) return seq.error();
      const bool goes = *seq && plan.contains(**seq);
      ++count;
      const bool new_tags_key = is_tags && goes && (emptied_tags.empty() || emptied_tags.back() != e.key);
      if (state.store && ((count & 0xFF) == 1 || new_tags_key)) tell_read_ahead(state, stage.table, table, e.key);
      if (new_tags_key) emptied_tags.emplace_back(e.key);
      if (!goes) {
        entry = cursor->next();
        continue;
      }
      key.assign(e.key);
      value.assign(e.value);
      if (auto st = txn.delete_current(table, *cursor); !st) return st.error();
      entry = place(*cursor, swept.index_values, key, value);
    }
  }

  // A tags key left without entries loses its counter record.
  for (const std::string& key : emptied_tags) {
    auto left = count_values(txn, txn.memtable_view(), table, key);
    if (!left) return left.error();
    if (*left == 0) {
      if (auto r = txn.del(store.tables.hll, key); !r) return r.error();
    }
  }

  state.examined += count;
  if (saved) state.stage = Stage{Stage::Kind::sweeping_table, std::nullopt, stage.table, std::move(saved)};
  else state.stage = Stage{Stage::Kind::sweeping_table, std::nullopt, stage.table + 1, std::nullopt};
  return uint64_t{0};
}

LmdbResult<uint64_t> remove_chunk(SweepState& state, Stage stage, Store& store, WriteTxn& wtxn, uint64_t limit,
                                  std::vector<uint64_t>& removed) REQUIRES(writer_thread) {
  const uint64_t n = seqs_per_chunk(limit);
  const std::vector<uint64_t> batch = state.seqs->take_after(stage.after, n);
  Txn& txn = wtxn.txn();
  uint64_t count = 0;
  for (const uint64_t seq : batch) {
    const auto key = native_key(seq);
    auto r = txn.del(store.tables.events, key_view(key));
    if (!r) return r.error();
    if (*r) ++count;
  }
  // After the deletions: a failed chunk leaves the headers as they were.
  if (const auto& headers = store.side_files().headers()) {
    // Seq 0 and slots beyond the file (or 64 GiB) are left alone.
    for (const uint64_t seq : batch) headers->clear(seq);
  }
  removed.insert(removed.end(), batch.begin(), batch.end());
  if (!batch.empty() && batch.size() == n) {
    stage.after = batch.back();
    state.stage = std::move(stage);
  } else {
    state.stage = Stage{Stage::Kind::done, std::nullopt, 0, std::nullopt};
  }
  return count;
}

}  // namespace

namespace Sweep {

uint64_t read_ahead_threads() { return running_threads.load(); }

LmdbResult<uint64_t> run_chunk(SweepState& state, Store& store, WriteTxn& wtxn, uint64_t limit, uint32_t now,
                               std::vector<uint64_t>& removed) {
  // The chunk works on a copy: a chunk that fails leaves the stage as it was,
  // so the job resumes where its last good chunk stopped even when its stored
  // progress can't be read back.
  Stage stage = state.stage;
  switch (stage.kind) {
    case Stage::Kind::undoing:
      return undo_chunk(state, std::move(stage), store, wtxn, limit, now, removed);
    case Stage::Kind::sweeping_table:
      return sweep_chunk(state, std::move(stage), store, wtxn, limit);
    case Stage::Kind::removing_records:
      return remove_chunk(state, std::move(stage), store, wtxn, limit, removed);
    case Stage::Kind::done:
      break;
  }
  return uint64_t{0};
}

}  // namespace Sweep

}  // namespace kavro
