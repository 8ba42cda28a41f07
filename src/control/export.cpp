#include "control/export.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "deletion/pending/pending_deletion.h"
#include "deletion/select/select.h"
#include "reads/reads.h"
#include "record/event_json.h"
#include "store/pending_records.h"
#include "store/store.h"
#include "store/warm.h"
#include "tables/tables.h"

namespace kavro {

namespace {

// Read transactions last this many entries, so that a long export never holds
// one old snapshot for its whole run.
constexpr uint64_t kEntriesPerTxn = 10000;

uint32_t wall_seconds() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (secs <= 0) return 0;
  return secs > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<uint32_t>(secs);
}

Error lmdb_error(const LmdbError& e) { return e.to_error(); }

// The live event under `seq` as one line; whether it was written.
Result<bool> write_live(const Store& store, Txn& txn, uint64_t seq, LineOutput& out, std::FILE* err) {
  auto record = store.live_record(txn, seq);
  if (!record) return lmdb_error(record.error());
  if (!*record) return false;
  bool complete = false;
  std::string line = record_to_event_json(**record, &complete);
  if (!complete) {
    // Written, it would pass off another event, whose id and signature don't hold.
    write_progress(err, fmt::format("the stored event of seq {} can't be rendered as it was signed; it is left out",
                                    seq));
    return false;
  }
  if (auto st = out.write_line(line); !st) return std::move(st).error();
  return true;
}

// Once a second at most, after the output so far reached its reader.
Status maybe_progress(LineOutput& out, ProgressClock& progress, std::FILE* err, uint64_t written) {
  if (!progress.due()) return {};
  if (auto st = out.flush(); !st) return st;
  write_progress(err, fmt::format("exported {} events so far", written));
  progress.restart();
  return {};
}

// Every live event, by walking `events` in transactions of 10000 entries.
Result<uint64_t> walk_events(const Store& store, LineOutput& out, ProgressClock& progress, std::FILE* err) {
  uint64_t written = 0;
  uint64_t next_key = 0;
  const char* ahead_from = nullptr;
  for (;;) {
    auto txn = store.begin_read();
    if (!txn) return lmdb_error(txn.error());
    auto cursor = txn->open_cursor(store.tables.events);
    if (!cursor) return lmdb_error(cursor.error());
    const auto start = native_key(next_key);
    auto entry = cursor->get(MDB_SET_RANGE, std::string_view(start.data(), start.size()));
    uint64_t in_txn = 0;
    for (;;) {
      if (!entry) return lmdb_error(entry.error());
      if (!*entry) return written;
      const auto seq = read_native_key((*entry)->key);
      if (!seq)
        return Error(fmt::format("an events key of {} bytes, where a sequence number takes 8", (*entry)->key.size()));
      const char* at = (*entry)->value.data();
      if (!ahead_from || static_cast<uint64_t>(std::abs(at - ahead_from)) > kReadAheadReissue) {
        read_ahead(*store.envs, store.events_env, at);
        ahead_from = at;
      }
      auto wrote = write_live(store, *txn, *seq, out, err);
      if (!wrote) return std::move(wrote).error();
      written += *wrote;
      if (++in_txn == kEntriesPerTxn) {
        next_key = *seq + 1;
        break;
      }
      entry = cursor->next();
    }
    // The cursor goes before its transaction.
    { auto done = std::move(cursor).value(); }
    { auto done = std::move(txn).value(); }
    if (auto st = maybe_progress(out, progress, err, written); !st) return std::move(st).error();
  }
}

// Every version the history table keeps, ascending, without repeats.
Result<std::vector<uint64_t>> history_seqs(const Store& store) {
  std::vector<uint64_t> seqs;
  auto txn = store.begin_read();
  if (!txn) return lmdb_error(txn.error());
  auto cursor = txn->open_cursor(store.tables.history);
  if (!cursor) return lmdb_error(cursor.error());
  for (auto entry = cursor->first();; entry = cursor->next()) {
    if (!entry) return lmdb_error(entry.error());
    if (!*entry) break;
    const std::string_view v = (*entry)->value;
    if (v.size() < 10) continue;
    uint64_t seq = 0;
    for (size_t i = 4; i < 10; ++i) seq = (seq << 8) | static_cast<uint8_t>(v[i]);
    seqs.push_back(seq);
  }
  std::sort(seqs.begin(), seqs.end());
  seqs.erase(std::unique(seqs.begin(), seqs.end()), seqs.end());
  return seqs;
}

}  // namespace

Result<uint64_t> write_events(const Store& store, std::span<const uint64_t> seqs, LineOutput& out,
                              ProgressClock& progress, std::FILE* err, uint64_t written_before) {
  uint64_t written = written_before;
  for (size_t at = 0; at < seqs.size(); at += kEntriesPerTxn) {
    const auto chunk = seqs.subspan(at, std::min<size_t>(kEntriesPerTxn, seqs.size() - at));
    read_records_parallel(store, chunk);
    {
      auto txn = store.begin_read();
      if (!txn) return lmdb_error(txn.error());
      for (uint64_t seq : chunk) {
        auto wrote = write_live(store, *txn, seq, out, err);
        if (!wrote) return std::move(wrote).error();
        written += *wrote;
      }
    }
    if (auto st = maybe_progress(out, progress, err, written); !st) return std::move(st).error();
  }
  return written - written_before;
}

Status run_export(Store& store, const ExportOptions& options, int out_fd, std::FILE* err) {
  std::optional<Filter> filter;
  if (options.filter) {
    auto built = deletion_spec_from_args(std::string_view(*options.filter), std::nullopt, wall_seconds(),
                                         store.settings().indexed_tags);
    if (!built) return std::move(built).error();
    filter = std::move(built).value();
  }

  // Hidden as clients find them hidden: the queued deletions as of now. The
  // unreadable ones hide nothing, as for readers of the relay.
  {
    auto txn = store.begin_read();
    if (!txn) return lmdb_error(txn.error());
    auto pending = load_pending_deletions(store, *txn);
    if (!pending) return lmdb_error(pending.error());
    // A read-only store has no writer to publish beside this, so the slot
    // still holds the matcher it opened with.
    StoreDeletions& deletions = store.deletions();
    const std::shared_ptr<const PendingMatcher> opened = deletions.matcher();
    if (deletions.exchange_matcher(opened, PendingMatcher::build(std::move(pending->specs))) != opened)
      invariant_failed("a matcher published beside a read-only export");
  }

  ProgressClock progress;
  LineOutput out(out_fd);
  auto exported = [&]() -> Result<uint64_t> {
    if (options.history) {
      auto seqs = history_seqs(store);
      if (!seqs) return std::move(seqs).error();
      return write_events(store, *seqs, out, progress, err);
    }
    if (filter) {
      std::shared_ptr<const SearchPort> search;
      if (options.search && selects_through_index(*filter)) {
        auto opened = open_search_for_reading(*options.search, store);
        if (!opened) return std::move(opened).error();
        search = std::move(opened).value();
      }
      auto selected = select_events(store, *filter, search.get());
      if (!selected) return std::move(selected).error();
      std::vector<uint64_t> seqs;
      seqs.reserve(selected->size());
      selected->for_each([&](uint64_t seq) {
        seqs.push_back(seq);
        return true;
      });
      return write_events(store, seqs, out, progress, err);
    }
    return walk_events(store, out, progress, err);
  }();
  // Flushed on an error too: what was written stays whole and written.
  Status flushed = out.flush();
  if (out.broken_pipe()) return {};
  if (!exported) return std::move(exported).error();
  if (!flushed) return flushed;
  write_progress(err, fmt::format("exported {} events", *exported));
  return {};
}

}  // namespace kavro
