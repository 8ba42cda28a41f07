// The writer thread's loop: forget and expiry phases, the periodic save of the
// deletion filter, the wait computed from the background work's deadlines,
// the dispatch of requests, batches with their after-batch work, and the stop
// sequence; starting and stopping the thread.
#include "writer/writer.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <filesystem>
#include <system_error>

#include "base/fail_point.h"
#include "base/writer_thread.h"
#include "deletion/filter/filter.h"
#include "log/log.h"
#include "memtable/memtable.h"
#include "store/expiry.h"
#include "store/hooks.h"
#include "store/old_headers.h"
#include "store/store.h"
#include "writer/batch.h"
#include "writer/log_target.h"

namespace kavro {

namespace {

constexpr size_t kBatchMax = 10'000;
constexpr uint64_t kIdleMergeBudget = 20'000;
constexpr uint64_t kBatchMergeBudget = 20'000;
constexpr uint64_t kLargeBatchMergeBudget = 250'000;
constexpr uint64_t kExpiryChunkMax = 10'000;
constexpr auto kMergeEvery = std::chrono::seconds(10);
constexpr auto kExpiryEvery = std::chrono::seconds(10);


void save_filter(Store& store, uint64_t next_seq) {
  if (!store.deletions().filter()) return;
  save_deletion_filter(*store.deletions().filter(), (std::filesystem::path(store.side_files().dir()) / kDeletionFilterFileName).string(),
                       next_seq);
}

MonoClock::duration until(MonoClock::time_point t, MonoClock::time_point now) {
  return t > now ? t - now : MonoClock::duration::zero();
}

class WriterThread {
 public:
  explicit WriterThread(WriterContext& ctx) : ctx_(ctx), store_(*ctx.store) {
    const auto start = MonoClock::now();
    expiry_deadline_ = start;
    save_deadline_ = start + ctx.limits.filter_save_every;
    merge_clock_ = start;
  }
  ~WriterThread() {
    // Unwinding from a failure: the save thread holds its own store reference.
    if (save_thread_.joinable()) save_thread_.join();
  }

  void run() REQUIRES(writer_thread) {
    for (;;) {
      forget_phase();
      if (MonoClock::now() >= expiry_deadline_) expiry_sweep();
      save_if_due();
      auto got = ctx_.requests->recv_until(wait_deadline());
      if (got.status == WriterChannel::RecvStatus::value) writer_phases().add_queued(-1);
      if (got.status == WriterChannel::RecvStatus::timeout) {
        on_timeout();
        continue;
      }
      if (got.status == WriterChannel::RecvStatus::disconnected) break;
      WriterRequest& r = *got.value;
      if (std::holds_alternative<WriterRequest::Stop>(r.v)) break;
      if (auto* q = std::get_if<WriterRequest::QueueDeletion>(&r.v)) {
        PhaseGuard g(WriterPhase::queue);
        handle(*q);
        continue;
      }
      if (auto* c = std::get_if<WriterRequest::CancelDeletion>(&r.v)) {
        PhaseGuard g(WriterPhase::queue);
        handle(*c);
        continue;
      }
      if (batch(std::get<WriterRequest::Write>(std::move(r.v)))) return;  // the stop sequence ran
    }
    stop_sequence();
  }

 private:
  const SearchFeed* search() const { return ctx_.search ? &*ctx_.search : nullptr; }

  void forget_phase() REQUIRES(writer_thread) {
    if (!store_.writer_state().unlinked_pending()) return;
    PhaseGuard g(WriterPhase::forget);
    auto r = remove_records_turn(store_);
    if (!r) KLOG(Error, kWriterLog, "removing the records of removed events failed: {}", r.error().message());
  }

  void expiry_sweep() REQUIRES(writer_thread) {
    const auto t0 = MonoClock::now();
    bool full = false;
    {
      PhaseGuard g(WriterPhase::expiry);
      auto r = sweep_expired(store_, expiry_chunk_);
      if (r) {
        full = r->full;
        if (ctx_.search && !r->seqs.empty()) (void)ctx_.search->send(SearchWork{{}, std::move(r->seqs)});
      } else {
        g.leave();
        KLOG(Error, kWriterLog, "sweeping expired events failed: {}", r.error().message());
      }
    }
    const auto d = MonoClock::now() - t0;
    if (d > std::chrono::milliseconds(50)) {
      expiry_chunk_ = std::max<uint64_t>(expiry_chunk_ / 2, 1);
    } else if (d < std::chrono::milliseconds(25)) {
      expiry_chunk_ = std::min(expiry_chunk_ * 2, kExpiryChunkMax);
    }
    forget_phase();
    turn_pending_ = true;
    const auto now = MonoClock::now();
    expiry_deadline_ = full ? now : now + kExpiryEvery;
  }

  void save_if_due() {
    if (MonoClock::now() < save_deadline_) return;
    // At most one save at a time: a running one puts this off to the next pass.
    if (save_thread_.joinable()) {
      if (!save_done_->load(std::memory_order_acquire)) return;
      save_thread_.join();  // it has finished: returns at once
    }
    auto next = current_next_seq(store_);
    if (!next) {
      KLOG(Error, kWriterLog, "reading the next seq failed: {}", next.error().message());
    } else if (!start_save(*next)) {
      return;  // the deadline stays: the next pass tries again
    }
    save_deadline_ = MonoClock::now() + ctx_.limits.filter_save_every;
  }

  // Starts the save thread; false when it can't be started. The periodic save
  // is only a head start for the next opening's catch-up, so that doesn't end
  // the writer.
  bool start_save(uint64_t next) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    int err = fail_point("writer.filter_save_spawn");
    if (err == 0) {
      try {
        save_thread_ = std::thread([store = ctx_.store, next, done] {
          try {
            save_filter(*store, next);
          } catch (...) {
            // Its own failures are logged by the save; nothing else is expected.
          }
          done->store(true, std::memory_order_release);
        });
      } catch (const std::system_error& e) {
        err = e.code().value();
      }
    }
    if (err != 0) {
      // Said once while the spawns keep failing: the retry comes every pass.
      if (!save_spawn_failed_)
        KLOG(Warn, kWriterLog, "couldn't start saving the deletion filter, trying again on the next passes: {}",
             Error::from_errno(err).message());
      save_spawn_failed_ = true;
      return false;
    }
    save_spawn_failed_ = false;
    save_done_ = std::move(done);
    return true;
  }

  MonoClock::time_point wait_deadline() {
    const auto now = MonoClock::now();
    MonoClock::duration w = turn_pending_ ? MonoClock::duration::zero() : until(expiry_deadline_, now);
    if (ctx_.purge) {
      const uint64_t pending = store_.deletions().matcher()->size();
      if (auto at = purge_next_turn_at(ctx_.purge->schedule(), pending, now)) w = std::min(w, until(*at, now));
    }
    if (!store_.side_files().headers_filed()) w = MonoClock::duration::zero();
    if (store_.memtable().is_merging()) {
      w = MonoClock::duration::zero();
    } else if (store_.memtable().newest_layer_keys() != 0) {
      w = std::min(w, until(merge_clock_ + kMergeEvery, now));
    }
    if (w > MonoClock::time_point::max() - now) return MonoClock::time_point::max();
    return now + w;
  }

  void on_timeout() REQUIRES(writer_thread) {
    if (store_.memtable().is_merging()) {
      merge_turn(kIdleMergeBudget);
    } else if (store_.memtable().newest_layer_keys() != 0 && MonoClock::now() - merge_clock_ >= kMergeEvery) {
      merge_turn(kIdleMergeBudget);
    }
    if (!store_.side_files().headers_filed()) {
      PhaseGuard g(WriterPhase::headers);
      auto r = file_old_headers(store_);
      if (!r) {
        g.leave();
        KLOG(Error, kWriterLog, "filing old events' headers failed: {}", r.error().message());
        // No more turns in this run: meta "headers_below" keeps where it stopped,
        // so the next opening resumes.
        store_.side_files().set_headers_filed(true);
      }
    }
    purge_turn();
    if (turn_pending_) background_turn();
  }

  void handle(WriterRequest::QueueDeletion& q) REQUIRES(writer_thread) {
    if (!q.box) return;
    (void)q.box->reply.send(queue_deletion(store_, std::move(q.box->spec)));
  }

  void handle(WriterRequest::CancelDeletion& c) REQUIRES(writer_thread) {
    Status r = ctx_.purge ? ctx_.purge->cancel(store_, c.id) : Status(Error("deletions can't be cancelled in this build"));
    (void)c.reply.send(std::move(r));
  }

  // Whether the batch was the last one (the stop sequence has run).
  bool batch(WriterRequest::Write first) REQUIRES(writer_thread) {
    std::vector<WriteJob> jobs;
    std::vector<MonoClock::time_point> queued;
    auto take = [&](WriterRequest::Write w) {
      write_queue().fetch_sub(1, std::memory_order_relaxed);
      queued.push_back(w.queued_at);
      jobs.push_back(WriteJob{std::move(w.prefetched), std::move(w.record), std::move(w.reply), std::move(w.prepared)});
    };
    take(std::move(first));
    std::vector<WriterRequest::QueueDeletion> queues;
    std::vector<WriterRequest::CancelDeletion> cancels;
    bool last = false;
    while (jobs.size() < kBatchMax && !last) {
      auto got = ctx_.requests->poll();
      if (got.status != WriterChannel::RecvStatus::value) break;
      writer_phases().add_queued(-1);
      std::visit(
          [&](auto& r) {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, WriterRequest::Write>) take(std::move(r));
            else if constexpr (std::is_same_v<R, WriterRequest::QueueDeletion>) queues.push_back(std::move(r));
            else if constexpr (std::is_same_v<R, WriterRequest::CancelDeletion>) cancels.push_back(std::move(r));
            else last = true;
          },
          got.value->v);
    }

    auto longest = writer_phases().take_longest();
    const auto batch_start = MonoClock::now();
    std::vector<SharedRecord> records;
    records.reserve(jobs.size());
    for (const WriteJob& j : jobs) records.push_back(j.record);
    const uint64_t slots_before = store_.memtable().newest_layer_keys();
    {
      PhaseGuard g(WriterPhase::batch);
      write_batch(store_, jobs, search(), ctx_.shards.get(), false);
    }
    report_slow_batch(records, queued, batch_start, longest, slow_);
    records.clear();
    const uint64_t slots_after = store_.memtable().newest_layer_keys();
    merge_after_batch(slots_after > slots_before ? slots_after - slots_before : 0);

    {
      PhaseGuard g(WriterPhase::queue);
      for (auto& q : queues) handle(q);
      for (auto& c : cancels) handle(c);
    }
    if (last) {
      stop_sequence();
      return true;
    }
    if (ctx_.purge) pace_purge(ctx_.purge->pacing());
    background_turn();
    purge_turn();
    return false;
  }

  // After a batch that left the open layer at the threshold or found a merge
  // under way: merge turns until they examined at least the slots the batch
  // added (`added`), while there is merging to do. One turn a batch would let
  // batches larger than its budget outgrow the merge, and the memtable with it.
  void merge_after_batch(uint64_t added) REQUIRES(writer_thread) {
    const bool large = ctx_.store->writer_state().large_merges();
    const uint64_t threshold = large ? ctx_.limits.large_batch_merge_slots : ctx_.limits.batch_merge_slots;
    const uint64_t budget = large ? kLargeBatchMergeBudget : kBatchMergeBudget;
    Memtable& mt = store_.memtable();
    uint64_t examined = 0;
    while (mt.newest_layer_keys() >= threshold || mt.is_merging()) {
      const uint64_t n = merge_turn(budget);
      examined += n;
      if (n == 0 || examined >= added) break;
    }
  }

  // No budget: everything still in the memtable. The slots examined; 0 when
  // the turn failed.
  uint64_t merge_turn(std::optional<uint64_t> budget) REQUIRES(writer_thread) {
    PhaseGuard g(WriterPhase::merge);
    LmdbStatus st;
    uint64_t examined = 0;
    if (budget) {
      auto r = store_.memtable().merge(*store_.envs, store_.tables, *budget);
      if (!r) st = r.error();
      else examined = *r;
    } else {
      auto r = store_.memtable().merge_all(*store_.envs, store_.tables);
      if (!r) st = r.error();
      else examined = *r;
    }
    if (!st) KLOG(Error, kWriterLog, "merging the index changes kept in memory failed: {}", st.error().message());
    merge_clock_ = MonoClock::now();
    return examined;
  }

  void background_turn() REQUIRES(writer_thread) {
    if (!ctx_.ranking) {
      turn_pending_ = false;
      return;
    }
    PhaseGuard g(WriterPhase::turn);
    auto r = ctx_.ranking->step(store_);
    if (r) {
      turn_pending_ = *r;
    } else {
      KLOG(Error, kWriterLog, "a background turn failed: {}", r.error().message());
      turn_pending_ = false;
    }
  }

  void purge_turn() REQUIRES(writer_thread) {
    if (!ctx_.purge) return;
    PhaseGuard g(WriterPhase::purge);
    ctx_.purge->turn(store_, search());
  }

  void stop_sequence() REQUIRES(writer_thread) {
    forget_phase();
    merge_turn(std::nullopt);
    if (save_thread_.joinable()) save_thread_.join();
    auto next = current_next_seq(store_);
    if (!next) {
      KLOG(Error, kWriterLog, "reading the next seq failed: {}", next.error().message());
    } else {
      save_filter(store_, *next);
    }
    auto closed = store_.close();
    if (!closed) KLOG(Error, kWriterLog, "the last checkpoint failed: {}", closed.error().one_line());
  }

  WriterContext& ctx_;
  Store& store_;
  MonoClock::time_point expiry_deadline_;
  uint64_t expiry_chunk_ = 64;
  MonoClock::time_point save_deadline_;
  std::thread save_thread_;
  std::shared_ptr<std::atomic<bool>> save_done_;
  bool save_spawn_failed_ = false;
  MonoClock::time_point merge_clock_;
  bool turn_pending_ = true;
  SlowWrites slow_;
};

}  // namespace

WriterContext::~WriterContext() {
  if (!requests) return;
  // Nothing sent from here on reaches the channel (its sender answers "writer
  // thread is gone"); what is still in it gets its answer now.
  for (WriterRequest& r : requests->close_and_drain()) {
    writer_phases().add_queued(-1);
    refuse_request(r, writer_stopped_error());
  }
}

// ---- the thread ----

void Writer::run(WriterContext ctx) {
  writer_phases().record_writer_thread();
  // The one place the writer's part is taken while the relay runs.
  ActingWriter writer;
  WriterThread(ctx).run();
}

Status Writer::start(WriterContext ctx, WriterJoin& slot) {
  auto panicked = std::make_shared<std::atomic<bool>>(false);
  MutexLock lock(slot.mu);
  try {
    std::thread t([ctx = std::move(ctx), panicked]() mutable {
      pthread_setname_np(pthread_self(), "lmdb-writer");
      try {
        Writer::run(std::move(ctx));
      } catch (const std::exception& e) {
        KLOG(Error, kWriterLog, "the writer thread failed: {}", e.what());
        panicked->store(true);
      } catch (...) {
        panicked->store(true);
      }
    });
    slot.thread = std::move(t);
    slot.panicked = std::move(panicked);
  } catch (const std::system_error&) {
    return Error("failed to spawn writer thread");
  }
  return {};
}

void Writer::stop(const Writer& writer, WriterJoin& slot) {
  (void)writer.send(WriterRequest{WriterRequest::Stop{}});  // a writer already gone hands it back
  std::optional<std::thread> t;
  std::shared_ptr<std::atomic<bool>> panicked;
  {
    MutexLock lock(slot.mu);
    t = std::move(slot.thread);
    slot.thread.reset();
    panicked = slot.panicked;
  }
  if (!t || !t->joinable()) return;
  t->join();
  if (panicked && panicked->load()) KLOG(Error, kWriterLog, "the writer thread panicked");
}

}  // namespace kavro
