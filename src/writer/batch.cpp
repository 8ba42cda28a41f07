// Batch writes: one transaction for up to 10,000 events, the live hand-off
// before the commit, one answer per event, and the one-at-a-time retry of a
// batch that failed. Also the slow-batch warning and queueing a deletion,
// which shares the batch's bookkeeping of deletions queued in a transaction.
#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "base/unix_now.h"
#include "log/log.h"
#include "store/hooks.h"
#include "store/store.h"
#include "store/write_marks.h"
#include "tables/tables.h"
#include "writer/batch.h"
#include "writer/log_target.h"

namespace kavro {

namespace {


uint64_t nanos_of(MonoClock::duration d) {
  auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return n < 0 ? 0 : static_cast<uint64_t>(n);
}

// A failed batch may have left records in "bodies": it commits before "main",
// and the records writer also commits on its own. Dropped at once, they
// neither wait for the next stored event nor fill a map the retries need.
// Beginning the transaction also waits for the records writer to have let go
// of a dropped batch, so the next batch's snapshot sees what it committed.
void drop_records_of_failed_batch(Store& store) REQUIRES(writer_thread) {
  if (auto r = drop_uncommitted_records(store); !r)
    KLOG(Error, kWriterLog, "dropping the records of a failed batch failed: {}", r.error().message());
}

// Moves the published mark when the batch's commit has ended, or when the
// hand-off before it threw: either way nothing of the batch is left to wait for.
class PublishWhenDone {
 public:
  PublishWhenDone() = default;
  PublishWhenDone(const PublishWhenDone&) = delete;
  PublishWhenDone& operator=(const PublishWhenDone&) = delete;
  ~PublishWhenDone() { done_unchecked(); }
  void arm(WriteMarks& marks) REQUIRES(writer_thread) { marks_ = &marks; }
  void done() REQUIRES(writer_thread) { done_unchecked(); }

 private:
  // done() for the destructor, which can't state what its thread holds: it
  // publishes only after arm(), which the writer alone calls.
  void done_unchecked() NO_THREAD_SAFETY_ANALYSIS {
    if (marks_) std::exchange(marks_, nullptr)->publish();
  }

  WriteMarks* marks_ = nullptr;
};

}  // namespace

Histogram& write_queue_wait_seconds() {
  static Histogram h;
  return h;
}

Histogram& write_batch_seconds() {
  static Histogram h;
  return h;
}

void write_batch(Store& store, std::vector<WriteJob>& batch, const SearchFeed* search, LiveShards* shards,
                 bool handoff_done) {
  if (batch.empty()) return;
  DeletionQueue* pending = store.deletions().queue();
  const uint32_t now = unix_now();
  std::vector<InsertOutcome> outcomes;
  outcomes.reserve(batch.size());
  std::vector<uint64_t> removed;
  std::optional<LmdbError> failure;
  bool began = false;
  PublishWhenDone commit_ended;
  {
    // A single event gains nothing from the records writer: its record would
    // wait there for the commit's round trip. It goes into "bodies" itself.
    auto begun = batch.size() == 1 ? store.begin_write() : store.begin_batch_txn();
    if (!begun) {
      failure = begun.error();
    } else {
      began = true;
      WriteTxn wtxn = std::move(begun).value();
      for (WriteJob& job : batch) {
        const std::vector<IndexEntry>* entries = job.prefetched ? &*job.prefetched : nullptr;
        const DerivedPrep* prepared = job.prepared ? &*job.prepared : nullptr;
        InsertOutcome o = store.insert(wtxn, *job.record, entries, now, removed, job.record, prepared);
        if (o.code == InsertOutcome::error) {
          failure = LmdbError{o.lmdb_code};
          break;
        }
        outcomes.push_back(o);
      }
      if (!failure) {
        bool handed = false;
        // Set before any reader can learn of the batch: a request that comes
        // once one of its events went live waits for this commit.
        store.write_marks().begin(store.writer_state().next_seq_floor());
        commit_ended.arm(store.write_marks());
        if (!handoff_done && shards) {
          std::vector<LiveEntry> live;
          for (size_t i = 0; i < batch.size(); ++i) {
            if (outcomes[i].code == InsertOutcome::stored) live.push_back({outcomes[i].seq, batch[i].record, true});
          }
          // Before the commit: a subscriber may see an event whose commit then fails.
          if (!live.empty()) {
            shards->broadcast(std::move(live));
            handed = true;
          }
        }
        auto committed = wtxn.commit();
        if (!committed) {
          failure = committed.error();
          // The retries must not hand these events over a second time; events
          // that weren't handed over still are when a retry stores them.
          handoff_done = handoff_done || handed;
        }
      }
    }  // an uncommitted transaction aborts here
  }
  commit_ended.done();

  if (!failure) {
    if (pending) pending->clear_uncommitted(store);
    SearchWork work;
    for (size_t i = 0; i < batch.size(); ++i) {
      if (outcomes[i].code == InsertOutcome::stored) work.stored.emplace_back(outcomes[i].seq, batch[i].record);
      batch[i].reply(WriteResult(outcomes[i]));
      batch[i].record.reset();
      batch[i].prefetched.reset();
    }
    work.removed = std::move(removed);
    if (search && (!work.stored.empty() || !work.removed.empty())) (void)search->send(std::move(work));
    return;
  }

  if (pending) pending->withdraw_uncommitted(store);
  if (began) drop_records_of_failed_batch(store);
  const LmdbError e = *failure;
  if (batch.size() == 1) {
    KLOG(Error, kWriterLog, "write failed: {}", e.message());
    batch[0].reply(WriteResult(Error(e.message())));
    return;
  }
  KLOG(Warn, kWriterLog, "a batch of {} events failed, storing them one at a time: {}", batch.size(), e.message());
  for (WriteJob& job : batch) {
    std::vector<WriteJob> one;
    one.push_back(std::move(job));
    write_batch(store, one, search, shards, handoff_done);
  }
}

std::optional<std::string> report_slow_batch(const std::vector<SharedRecord>& records,
                                             const std::vector<MonoClock::time_point>& queued,
                                             MonoClock::time_point batch_start,
                                             std::optional<PhaseDuration> longest, SlowWrites& slow,
                                             MonoClock::time_point now) {
  using std::chrono::seconds;
  const MonoClock::duration b = std::max(now - batch_start, MonoClock::duration::zero());
  const size_t n = std::min(records.size(), queued.size());
  uint64_t slow_here = 0;
  MonoClock::duration longest_wait{0};
  std::vector<std::string> kinds;
  for (size_t i = 0; i < n; ++i) {
    const MonoClock::duration w = std::max(batch_start - queued[i], MonoClock::duration::zero());
    write_queue_wait_seconds().observe(w);
    write_batch_seconds().observe(b);
    longest_wait = std::max(longest_wait, w);
    if (w + b < seconds(1)) continue;
    ++slow_here;
    if (kinds.size() < 8) {
      std::string k = records[i] ? kind_text_of_record(*records[i]) : std::string("?");
      if (std::find(kinds.begin(), kinds.end(), k) == kinds.end()) kinds.push_back(std::move(k));
    }
  }
  if (slow_here == 0) return std::nullopt;
  slow.count += slow_here;
  if (slow.last_said && now - *slow.last_said < seconds(10)) return std::nullopt;

  const std::string behind =
      longest ? fmt::format("its longest phase since the last batch {} ({})", phase_name(longest->phase),
                            duration_text(nanos_of(longest->took)))
              : std::string("no phase since the last batch");
  std::string kind_list;
  for (size_t i = 0; i < kinds.size(); ++i) kind_list += (i ? ", " : "") + kinds[i];
  std::string line = fmt::format(
      "{} of a batch of {} writes took {} or more: queued up to {}, behind {}, then the batch took {}; kinds {}; {} "
      "slow writes since last said",
      slow_here, records.size(), "1s", duration_text(nanos_of(longest_wait)), behind, duration_text(nanos_of(b)),
      kind_list, slow.count);
  KLOG(Warn, kWriterLog, "{}", line);
  slow.count = 0;
  slow.last_said = now;
  return line;
}

QueuedSpec queue_deletion(Store& store, Spec spec) {
  DeletionQueue* pending = store.deletions().queue();
  if (!pending) return Error("deletions can't be queued in this build");
  uint64_t next = 0;
  std::optional<LmdbError> failure;
  std::shared_ptr<const Spec> queued;
  {
    auto begun = store.begin_write();
    if (!begun) {
      failure = begun.error();
    } else {
      WriteTxn wtxn = std::move(begun).value();
      auto n = next_seq_in(store, wtxn.txn());
      if (!n) {
        failure = n.error();
      } else {
        next = *n;
        auto q = pending->queue(store, wtxn, next, std::move(spec.target));
        if (!q) {
          failure = q.error();
        } else if (auto c = wtxn.commit(); !c) {
          failure = c.error();
        } else {
          queued = std::move(q).value();
        }
      }
    }
  }
  if (failure) {
    pending->withdraw_uncommitted(store);
    return failure->to_error();
  }
  pending->clear_uncommitted(store);
  KLOG(Info, kWriterLog, "{} queued, below {}", pending->describe(*queued), next);
  return queued;
}

}  // namespace kavro
