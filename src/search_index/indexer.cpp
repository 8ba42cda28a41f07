#include "search_index/indexer.h"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "deletion/pending/seq_set.h"
#include "lmdb/lmdb.h"
#include "log/log.h"
#include "reads/reads.h"
#include "record/record.h"
#include "search_index/catch_up.h"
#include "search_index/document.h"
#include "store/record_reads.h"
#include "store/store.h"
#include "tables/tables.h"
#include <skarvel/term.h>

namespace kavro {

namespace {

constexpr const char* kSearchLog = "kavro_relay::search";
// An idle check with search_commit_ms 0 would spin.
constexpr std::chrono::milliseconds kMinIdleWait{100};
// Every document holds one kind term of these: deleting them all empties the index.
constexpr uint64_t kKinds = 65536;

using Clock = std::chrono::steady_clock;

// now + ms, the far end of the clock when that doesn't fit.
Clock::time_point deadline_after(uint64_t ms) {
  const Clock::time_point now = Clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now).count();
  if (ms >= static_cast<uint64_t>(room)) return Clock::time_point::max();
  return now + std::chrono::milliseconds(ms);
}

Error lmdb(const LmdbError& e) { return e.to_error(); }

// How a step that reads the store ended, when it didn't fail.
enum class Step { more, done, stopped };

// What ended following the store.
enum class Ending { closed, stopped };

// One run of the thread: the indexer's parts, and what it keeps across an
// error: the removals since the last commit (to apply again to the next
// writer) and whether they were too many to keep.
class IndexerRun {
 public:
  IndexerRun(SearchIndexer& ix, const std::atomic<bool>& stop)
      : ix_(ix), state_(ix.state), stop_(stop), retry_(ix.limits.first_retry) {}

  void run() {
    for (;;) {
      Result<Ending> ended = follow();
      if (ended) {
        finish();
        return;
      }
      KLOG(Error, kSearchLog, "the search indexer stopped: {}", ended.error().one_line());
      // Whatever the failed writer holds uncommitted goes with it; the next
      // starts from the last commit.
      state_.writer.reset();
      for (;;) {
        if (!wait_draining(retry_)) {
          finish();
          return;
        }
        retry_ = std::min(retry_ * 2, ix_.limits.last_retry);
        Status resumed = resume();
        if (resumed) break;
        KLOG(Error, kSearchLog, "the search indexer stopped: {}", resumed.error().one_line());
        state_.writer.reset();
      }
    }
  }

 private:
  // Catches up, then takes the writer's work until the channel closes, a
  // stop is asked or something fails (the error).
  Result<Ending> follow() {
    if (!swept_) {
      Result<Step> swept = sweep_removed();
      if (!swept) return std::move(swept).error();
      if (*swept == Step::stopped) return Ending::stopped;
      swept_ = true;
    }
    Result<Step> caught = catch_up_fully();
    if (!caught) return std::move(caught).error();
    if (*caught == Step::stopped) return Ending::stopped;
    KLOG(Info, kSearchLog, "search index caught up to {}", state_.next_seq);
    if (state_.wide) {
      if (Status st = replace_wide_writer(); !st) return std::move(st).error();
    }
    for (;;) {
      if (stop_.load(std::memory_order_acquire)) return Ending::stopped;
      SearchChannel::Received got =
          ix_.work->recv_until(deadline_after(std::max<uint64_t>(ix_.commit_ms, kMinIdleWait.count())));
      if (got.status == SearchChannel::RecvStatus::disconnected) return Ending::closed;
      if (got.status == SearchChannel::RecvStatus::timeout) {
        // Events may have reached the store without their records (or their
        // message is late).
        Result<Step> idle = catch_up_fully();
        if (!idle) return std::move(idle).error();
        if (*idle == Step::stopped) return Ending::stopped;
        continue;
      }
      Result<std::optional<Ending>> window = run_window(std::move(*got.value));
      if (!window) return std::move(window).error();
      if (*window) return **window;
    }
  }

  // One commit window opened by `first`: it ends at its deadline however
  // much keeps coming, and commits. None: go on waiting.
  Result<std::optional<Ending>> run_window(SearchWork first) {
    const Clock::time_point deadline = deadline_after(ix_.commit_ms);
    Result<Step> handled = add_work(std::move(first));
    if (!handled) return std::move(handled).error();
    if (*handled == Step::stopped) return std::optional<Ending>(Ending::stopped);
    bool closed = false;
    while (Clock::now() < deadline && !stop_.load(std::memory_order_acquire)) {
      SearchChannel::Received got = ix_.work->recv_until(deadline);
      if (got.status == SearchChannel::RecvStatus::timeout) break;
      if (got.status == SearchChannel::RecvStatus::disconnected) {
        closed = true;
        break;
      }
      handled = add_work(std::move(*got.value));
      if (!handled) return std::move(handled).error();
      if (*handled == Step::stopped) return std::optional<Ending>(Ending::stopped);
    }
    if (Status st = commit(); !st) return std::move(st).error();
    if (closed) return std::optional<Ending>(Ending::closed);
    if (stop_.load(std::memory_order_acquire)) return std::optional<Ending>(Ending::stopped);
    return std::optional<Ending>();
  }

  // The store commits a removal before the index does, so a process killed
  // in between leaves documents of removed events below next_seq that no
  // catch-up meets again: once per start, the committed documents whose
  // record is no longer linked, or no longer its event's current version,
  // are deleted (committed with the first catch-up's commit).
  Result<Step> sweep_removed() {
    const std::shared_ptr<const skarvel::Searcher> searcher = state_.search->reader.searcher();
    if (searcher->num_segments() == 0) return Step::done;
    LmdbResult<Txn> txn = ix_.store->begin_read();
    if (!txn) return lmdb(txn.error());
    std::vector<uint64_t> gone;
    for (size_t ord = 0; ord < searcher->num_segments(); ++ord) {
      const skarvel::SegmentView& seg = searcher->segment(ord);
      auto column = seg.fast_field_u64(kSeqField);
      if (!column) return from_engine(column.error());
      if (!*column) continue;
      const skarvel::AliveBitSet* alive = seg.alive_bitset();
      for (uint32_t doc = 0; doc < seg.max_doc(); ++doc) {
        if (alive && !alive->contains(doc)) continue;
        if (stop_.load(std::memory_order_relaxed)) return Step::stopped;
        const skarvel::ValueRows rows = (*column)->value_rows(doc);
        for (uint32_t r = rows.start; r < rows.end; ++r) {
          const uint64_t seq = (*column)->value(r);
          Result<bool> live = still_indexable(*txn, seq);
          if (!live) return std::move(live).error();
          if (!*live) gone.push_back(seq);
        }
      }
    }
    if (gone.empty()) return Step::done;
    KLOG(Info, kSearchLog, "the search index drops {} documents of events removed before it committed", gone.size());
    if (Status st = state_.delete_seqs(gone); !st) return std::move(st).error();
    return Step::done;
  }

  Result<bool> still_indexable(Txn& txn, uint64_t seq) {
    LmdbResult<std::optional<std::string_view>> linked = linked_record(ix_.store->tables, txn, seq);
    if (!linked) return lmdb(linked.error());
    if (!*linked) return false;
    std::optional<RecordView> view = Record::decode_header(**linked);
    if (!view) return false;
    LmdbResult<bool> current = is_current_version(ix_.store->tables, txn, seq, *view);
    if (!current) return lmdb(current.error());
    return *current;
  }

  // Chunk after chunk up to the store's next seq, each committed.
  Result<Step> catch_up_fully() {
    for (;;) {
      Result<uint64_t> target = store_next_seq();
      if (!target) return std::move(target).error();
      Result<Step> step = catch_up(*target);
      if (!step) return step;
      if (*step == Step::stopped) return step;
      if (Status st = commit(); !st) return std::move(st).error();
      if (*step == Step::done) return Step::done;
    }
  }

  // A damaged value is refused, never read as 0.
  Result<uint64_t> store_next_seq() {
    LmdbResult<uint64_t> next = current_next_seq(*ix_.store);
    if (!next) return lmdb(next.error());
    return *next;
  }

  // One chunk towards `target`: more when the target is still ahead.
  // next_seq moves only once every scan thread has succeeded.
  Result<Step> catch_up(uint64_t target) {
    CatchUpChunk chunk = next_chunk(state_.next_seq, target);
    if (chunk.ranges.empty()) return Step::done;
    const skarvel::IndexWriter& writer = state_.the_writer();
    std::vector<Result<Step>> results(chunk.ranges.size(), Result<Step>(Step::done));
    if (chunk.ranges.size() == 1) {
      results[0] = scan_guarded(writer, chunk.ranges[0].first, chunk.ranges[0].second);
    } else {
      std::vector<std::thread> threads;
      threads.reserve(chunk.ranges.size());
      for (size_t i = 0; i < chunk.ranges.size(); ++i) {
        try {
          threads.emplace_back([this, &writer, &results, &chunk, i] {
            results[i] = scan_guarded(writer, chunk.ranges[i].first, chunk.ranges[i].second);
          });
        } catch (const std::system_error& e) {
          results[i] = Error("failed to spawn a catch-up thread", Error::from_errno(e.code().value()));
          break;
        }
      }
      for (std::thread& t : threads) t.join();
    }
    bool stopped = false;
    for (Result<Step>& r : results) {
      if (!r) return std::move(r).error();
      stopped = stopped || *r == Step::stopped;
    }
    if (stopped) return Step::stopped;
    state_.next_seq = chunk.end;
    state_.dirty = true;
    return chunk.end < target ? Step::more : Step::done;
  }

  // A scan thread's entry: what it throws is its error.
  Result<Step> scan_guarded(const skarvel::IndexWriter& writer, uint64_t start, uint64_t end) {
    try {
      return scan_range(writer, start, end);
    } catch (const std::exception& e) {
      return Error(fmt::format("a catch-up thread failed: {}", e.what()));
    } catch (...) {
      return Error("a catch-up thread failed");
    }
  }

  // Indexes the stored events of [start, end) in a read transaction of its
  // own; stops between records when asked.
  Result<Step> scan_range(const skarvel::IndexWriter& writer, uint64_t start, uint64_t end) {
    const Store& store = *ix_.store;
    LmdbResult<Txn> txn = store.begin_read();
    if (!txn) return lmdb(txn.error());
    Result<Step> r = scan_in(*txn, writer, start, end);
    return r;
  }

  Result<Step> scan_in(Txn& txn, const skarvel::IndexWriter& writer, uint64_t start, uint64_t end) {
    const Store& store = *ix_.store;
    LmdbResult<Cursor> events = txn.open_cursor(store.tables.events);
    if (!events) return lmdb(events.error());
    // Removed events whose records still wait: walked beside the events.
    LmdbResult<Cursor> unlinked = txn.open_cursor(store.tables.unlinked);
    if (!unlinked) return lmdb(unlinked.error());
    const auto from = native_key(start);
    auto entry = events->get(MDB_SET_RANGE, key_view(from));
    auto gone = unlinked->get(MDB_SET_RANGE, key_view(from));
    const bool ahead = end - start >= kParallelScanFrom;
    const char* ahead_from = nullptr;
    for (;; entry = events->next()) {
      if (!entry) return lmdb(entry.error());
      if (!*entry) return Step::done;
      if (stop_.load(std::memory_order_relaxed)) return Step::stopped;
      std::optional<uint64_t> seq = read_native_key((*entry)->key);
      if (!seq) return Error("could not convert slice to array");
      if (*seq >= end) return Step::done;
      const char* at = (*entry)->value.data();
      if (ahead && (!ahead_from || static_cast<uint64_t>(std::abs(at - ahead_from)) > kReadAheadReissue)) {
        read_ahead(*store.envs, store.events_env, at);
        ahead_from = at;
      }
      for (;;) {
        if (!gone) return lmdb(gone.error());
        if (!*gone) break;
        std::optional<uint64_t> u = read_native_key((*gone)->key);
        if (u && *u >= *seq) break;
        gone = unlinked->next();
      }
      if (gone.ok() && *gone && read_native_key((**gone).key) == seq) continue;
      if (Status st = index_record(txn, writer, *seq, (*entry)->value); !st) return std::move(st).error();
    }
  }

  // Adds the document of a linked record when it is its event's current version.
  Status index_record(Txn& txn, const skarvel::IndexWriter& writer, uint64_t seq, std::string_view record) {
    std::optional<RecordView> view = Record::decode_header(record);
    if (!view) return {};
    LmdbResult<bool> current = is_current_version(ix_.store->tables, txn, seq, *view);
    if (!current) return lmdb(current.error());
    if (!*current) return {};
    std::optional<skarvel::IndexDocument> doc = SearchDocument::from_record(*state_.search, seq, *view);
    if (!doc) return {};
    auto added = writer.add_document(std::move(*doc));
    if (!added) return from_engine(added.error());
    return {};
  }

  // The writer's message: its records in seq order (a gap before one is
  // read from the store), then its removals.
  Result<Step> add_work(SearchWork work) {
    // Kept first, so a failure below still has them for the next writer.
    keep_removals(work.removed);
    std::optional<Txn> txn;
    for (auto& [seq, record] : work.stored) {
      if (seq < state_.next_seq) continue;
      if (seq > state_.next_seq) {
        txn.reset();
        for (;;) {
          Result<Step> step = catch_up(seq);
          if (!step) return step;
          if (*step == Step::stopped) return step;
          if (*step == Step::done) break;
        }
      }
      if (!txn) {
        LmdbResult<Txn> begun = ix_.store->begin_read();
        if (!begun) return lmdb(begun.error());
        txn.emplace(std::move(begun).value());
      }
      // A removal since (its seq unlinked, or its record already gone) comes
      // in a later message, or came before the message lost its records.
      LmdbResult<std::optional<std::string_view>> linked = linked_record(ix_.store->tables, *txn, seq);
      if (!linked) return lmdb(linked.error());
      if (*linked && record) {
        if (Status st = index_record(*txn, state_.the_writer(), seq, *record); !st) return std::move(st).error();
      }
      state_.next_seq = seq + 1;
      state_.dirty = true;
    }
    txn.reset();
    if (!work.removed.empty()) {
      if (Status st = state_.delete_seqs(work.removed); !st) return std::move(st).error();
    }
    return Step::done;
  }

  void keep_removals(const std::vector<uint64_t>& removed) {
    if (rebuild_) return;
    for (uint64_t s : removed) kept_.insert(s);
    if (kept_.size() > ix_.limits.max_kept_removals) {
      rebuild_ = true;
      kept_ = SeqSet();
    }
  }

  // A commit that succeeded ends what had to be kept for the next writer.
  Status commit() {
    if (Status st = state_.commit(); !st) return st;
    kept_ = SeqSet();
    rebuild_ = false;
    retry_ = ix_.limits.first_retry;
    return {};
  }

  // Once caught up a wide writer's threads are idle: one does.
  Status replace_wide_writer() {
    skarvel::IndexWriter old = std::move(state_.the_writer());
    state_.writer.reset();
    auto waited = std::move(old).wait_merging_threads();
    if (!waited) return from_engine(waited.error());
    if (Status st = open_writer(false); !st) return st;
    state_.wide = false;
    return {};
  }

  Status open_writer(bool wide) {
    auto writer = open_search_writer(state_.search->index, wide);
    if (!writer) return std::move(writer).error();
    state_.writer.emplace(std::move(writer).value());
    return {};
  }

  // Waits `delay` before the next writer, taking the writer's messages
  // meanwhile: their removals are kept, their records read from the store
  // later. False when the channel closed or a stop was asked.
  bool wait_draining(std::chrono::milliseconds delay) {
    const Clock::time_point until = deadline_after(static_cast<uint64_t>(delay.count()));
    for (;;) {
      if (stop_.load(std::memory_order_acquire)) return false;
      SearchChannel::Received got = ix_.work->recv_until(until);
      if (got.status == SearchChannel::RecvStatus::timeout) return true;
      if (got.status == SearchChannel::RecvStatus::disconnected) return false;
      keep_removals(got.value->removed);
    }
  }

  // The end of the thread: the removals received since the last commit
  // (those still queued at a stop too) must reach the index, or the next
  // start keeps documents of removed events. What else is uncommitted (a
  // catch-up cut short, records) the next start reads again.
  void finish() {
    while (std::optional<SearchWork> queued = ix_.work->try_recv()) keep_removals(queued->removed);
    if (kept_.empty() && !rebuild_) return;
    state_.writer.reset();
    Status last = commit_kept_removals();
    if (last) return;
    KLOG(Error, kSearchLog, "the search indexer could not commit the removals it kept: {}", last.error().one_line());
    state_.writer.reset();
    Status marked = commit_rebuild_mark();
    if (marked) {
      KLOG(Warn, kSearchLog, "the search index is rebuilt at the next start");
      return;
    }
    KLOG(Error, kSearchLog,
         "the search index may still hold removed events, and could not be marked for a rebuild: {}; remove it to "
         "have it rebuilt",
         marked.error().one_line());
  }

  // One writer for the last commit: from the last commit's next_seq, with
  // the kept removals applied again (or everything deleted when they were
  // too many to keep). Reads nothing from the store.
  Status commit_kept_removals() {
    auto committed = committed_payload(state_.search->index);
    if (!committed) return std::move(committed).error();
    const std::optional<Payload>& payload = *committed;
    if (!payload) rebuild_ = true;
    if (Status st = open_writer(false); !st) return st;
    state_.wide = false;
    if (rebuild_) {
      if (Status st = delete_everything(); !st) return st;
    } else {
      state_.next_seq = payload->next_seq;
      if (Status st = delete_kept(); !st) return st;
    }
    return commit();
  }

  // A commit of nothing but a payload the next open refuses (a store id no
  // store has, in the payload's own format), so that it rebuilds the index.
  Status commit_rebuild_mark() {
    if (Status st = open_writer(false); !st) return st;
    const Payload mark{state_.next_seq, Payload::kVersion, std::string(), state_.search->excluded_kinds};
    auto prepared = state_.the_writer().prepare_commit();
    if (!prepared) return from_engine(prepared.error());
    prepared->set_payload(mark.to_json());
    if (auto committed = std::move(prepared).value().commit(); !committed) return from_engine(committed.error());
    return {};
  }

  // Every document deleted, to be indexed again from seq 0.
  Status delete_everything() {
    for (uint64_t kind = 0; kind < kKinds; ++kind) {
      auto d = state_.the_writer().delete_term(skarvel::Term::from_u64(state_.search->fields.kind, kind));
      if (!d) return from_engine(d.error());
    }
    state_.next_seq = 0;
    state_.dirty = true;
    return {};
  }

  Status delete_kept() {
    std::vector<uint64_t> again;
    again.reserve(kept_.size());
    kept_.for_each([&](uint64_t s) {
      again.push_back(s);
      return true;
    });
    return state_.delete_seqs(again);
  }

  // A new writer on the index as its last commit left it: from that
  // commit's next_seq (a commit reported failed may still have been made),
  // with the removals kept since applied again, or every document deleted
  // to be indexed again from the store when they were too many to keep.
  Status resume() {
    auto committed = committed_payload(state_.search->index);
    if (!committed) return std::move(committed).error();
    const std::optional<Payload>& payload = *committed;
    if (!payload) rebuild_ = true;
    const uint64_t from = rebuild_ ? 0 : payload->next_seq;
    Result<uint64_t> target = store_next_seq();
    if (!target) return std::move(target).error();
    // A long way to go takes a wide writer again, as at open.
    state_.wide = *target > from && wide_catch_up(*target - from);
    if (Status st = open_writer(state_.wide); !st) return st;
    if (auto r = state_.search->reader.reload(); !r) return from_engine(r.error());
    if (rebuild_) {
      KLOG(Warn, kSearchLog, "rebuilding the search index from the database: more removals came than it could keep");
      return delete_everything();
    }
    state_.next_seq = from;
    if (Status st = delete_kept(); !st) return st;
    KLOG(Info, kSearchLog, "the search indexer resumed at {}", state_.next_seq);
    return {};
  }

  SearchIndexer& ix_;
  IndexerState& state_;
  const std::atomic<bool>& stop_;
  std::chrono::milliseconds retry_;
  // Removals since the last commit; none kept once rebuild_ is set.
  SeqSet kept_;
  bool rebuild_ = false;
  // The start's sweep of removed events' documents is done.
  bool swept_ = false;
};

}  // namespace

CatchUpChunk next_chunk(uint64_t next_seq, uint64_t target) {
  CatchUpChunk chunk;
  chunk.end = next_seq;
  if (target <= next_seq) return chunk;
  const uint64_t n = std::min(target - next_seq, kCatchUpChunk);
  chunk.end = next_seq + n;
  const uint64_t threads = n < kParallelScanFrom ? 1 : kScanThreads;
  const uint64_t share = (n + threads - 1) / threads;
  for (uint64_t start = next_seq; start < chunk.end; start += share)
    chunk.ranges.emplace_back(start, std::min(start + share, chunk.end));
  return chunk;
}

void SearchIndexer::run(const std::atomic<bool>& stop) {
  IndexerRun(*this, stop).run();
  // Later sends fail, and what is still queued is dropped.
  work->close();
}

std::unique_ptr<IndexerThread> IndexerThread::start(SearchIndexer indexer) {
  std::unique_ptr<IndexerThread> t(new IndexerThread());
  t->work_ = indexer.work;
  try {
    t->thread_.emplace([ix = std::move(indexer), stop = t->stop_]() mutable {
      pthread_setname_np(pthread_self(), "search-indexer");
      ix.run(*stop);
    });
  } catch (const std::system_error&) {
    invariant_failed("failed to spawn the search indexer");
  }
  return t;
}

IndexerThread::~IndexerThread() { stop(); }

void IndexerThread::stop() {
  stop_->store(true, std::memory_order_release);
  // Wakes a thread waiting for work; what is queued is still taken.
  if (work_) work_->drop_senders();
  if (thread_ && thread_->joinable()) thread_->join();
  thread_.reset();
}

}  // namespace kavro
