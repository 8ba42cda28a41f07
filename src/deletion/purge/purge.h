// The deletion worker: removes queued deletions from the store a chunk at a
// time, in turns the writer thread gives it between its batches. It adopts
// what `pending` holds, has plans made, removes small plans event by event
// and sweeps the indexes for large ones, saving its progress with every chunk.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/writer_thread.h"
#include "deletion/pending/pending_deletion.h"
#include "deletion/pending/seq_set.h"
#include "deletion/purge/offline.h"
#include "deletion/purge/planning.h"
#include "deletion/purge/stage.h"
#include "writer/neighbours.h"

namespace kavro {

class WriteTxn;

// Not yet known which events it removes.
struct Unplanned {};
// Removing the plan's events in ascending order; `after`: the last one handled.
struct OneByOne {
  std::optional<uint64_t> after;
  SharedSeqSet seqs;
  // The plan's events not yet handled.
  uint64_t left() const { return seqs->size() - (after ? seqs->count_at_or_below(*after) : 0); }
};
using JobState = std::variant<Unplanned, OneByOne, std::unique_ptr<SweepState>>;

struct DeletionJob {
  JobState state;
  std::shared_ptr<const Spec> spec;
  MonoClock::time_point adopted_at{};
  uint64_t removed = 0;  // by this worker
};

// What one chunk of one-by-one removal did.
struct EachChunk {
  uint64_t removed = 0;
  std::optional<uint64_t> after;  // the new position
  bool done = false;              // the plan is exhausted and the pending keys are gone
};

// One chunk of the job's plan: up to `chunk` seqs after its position, removed
// with the sweep's events spared; saves the new position, or removes the
// deletion's pending keys once the plan is exhausted. The job is not changed.
LmdbResult<EachChunk> one_by_one_chunk(Store& store, WriteTxn& wtxn, uint64_t id, const OneByOne& job, uint64_t chunk,
                                       uint32_t now, std::vector<uint64_t>& removed) REQUIRES(writer_thread);

class Purge final : public DeletionWorker {
 public:
  // The worker with the queued deletions adopted; the error of that adoption.
  // `handle`: for planning threads and read-ahead (none for the cancel
  // command); `live`: beside readers and other writes, as in the relay.
  static Result<std::unique_ptr<Purge>> create(Store& store, std::shared_ptr<Store> handle, bool live);

  // Queues the deletion (queue_deletion_here), then runs turns back to back
  // until no queued deletion is left, the earlier unfinished ones included;
  // the events removed by them all. Nothing is retried: an error ends the
  // run, and what was committed stays as the deletions' progress.
  // `last_progress`: when the caller last wrote a progress line.
  static Result<uint64_t> run_offline(Store& store, std::shared_ptr<Store> handle, SpecTarget target,
                                      SearchIndexCell* search, MonoClock::time_point& last_progress)
      REQUIRES(writer_thread);
  // The turns of run_offline on a worker made with `live` false.
  Result<uint64_t> run_to_end(Store& store, SearchIndexCell* search, MonoClock::time_point& last_progress)
      REQUIRES(writer_thread);

  void turn(Store& store, const SearchFeed* indexer) REQUIRES(writer_thread) override;
  Status cancel(Store& store, uint64_t id) REQUIRES(writer_thread) override;
  PurgeSchedule schedule() const override;
  PurgePacing& pacing() override { return pacing_; }

  // Takes in the queued deletions not held yet, in the state their records say.
  Status adopt(Store& store);
  // Collects finished plans, plans picked sets inline and starts planning threads.
  Status plan_step(Store& store) REQUIRES(writer_thread);
  // The plan of a deletion arrived: saved with its first progress, the job
  // goes one by one or sweeps. An error outcome is returned as it is.
  Status start_removal(Store& store, uint64_t id, Result<SharedSeqSet> outcome) REQUIRES(writer_thread);
  // Steers the chunk sizes toward 25 to 50 ms a chunk; the next turn may come at once.
  void tune_chunk(MonoClock::time_point started, bool entries);
  DeletionJob take_job(size_t index);

  const std::vector<DeletionJob>& jobs() const { return jobs_; }
  uint64_t event_chunk() const { return event_chunk_; }
  uint64_t entry_chunk() const { return entry_chunk_; }
  uint64_t removed_total() const { return removed_total_; }
  MonoClock::duration last_chunk() const { return last_chunk_; }
  MonoClock::time_point next_turn() const { return pacing_.next_chunk; }
  bool withdrawing(uint64_t id) const;

  // ---- tests ----
  void set_sweep_threshold_for_test(uint64_t n) { sweep_threshold_ = n; }
  void set_nip09_inline_limit_for_test(uint64_t n) { nip09_inline_limit_ = n; }
  void set_chunks_for_test(uint64_t events, uint64_t entries) {
    event_chunk_ = events;
    entry_chunk_ = entries;
  }
  // The monotonic clock every reading of the worker takes.
  void set_clock_for_test(std::function<MonoClock::time_point()> clock) { clock_ = std::move(clock); }

 private:
  Purge(std::shared_ptr<Store> handle, bool live);
  MonoClock::time_point now() const { return clock_(); }
  std::optional<size_t> job_index(uint64_t id) const;
  // `sweeps_wait`: a live repack runs, so no sweep is chosen.
  std::optional<size_t> choose_job(bool sweeps_wait) const;
  // The turn after its withdrawals and pacing: adoption, planning and one
  // chunk or NIP-09 batch; a failed chunk is rolled back and its error returned.
  Status work_turn(Store& store, const SearchFeed* indexer) REQUIRES(writer_thread);
  Status work_on(Store& store, size_t index, const SearchFeed* indexer) REQUIRES(writer_thread);
  Status nip09_batch(Store& store, const SearchFeed* indexer) REQUIRES(writer_thread);
  void failed(const Error& error);
  void finished(uint64_t id);
  // After a failed chunk: the job's position as stored, or as it was before
  // the chunk (`stage_before`, for a sweep) when the stored one can't be read.
  void set_back(Store& store, DeletionJob& job, const std::optional<Stage>& stage_before, uint64_t examined_before);

  std::function<MonoClock::time_point()> clock_ = [] { return MonoClock::now(); };
  std::vector<DeletionJob> jobs_;
  Planners planning_;
  std::deque<std::pair<MonoClock::time_point, uint64_t>> withdrawals_;
  MonoClock::duration last_chunk_{};
  // next_chunk is the turn before which nothing but withdrawals happens.
  PurgePacing pacing_;
  MonoClock::time_point last_progress_log_{};
  std::shared_ptr<Store> store_;
  uint64_t event_chunk_ = 64;
  uint64_t entry_chunk_ = 4096;
  uint64_t removed_total_ = 0;
  uint64_t sweep_threshold_ = 200'000;
  uint64_t nip09_inline_limit_ = 1000;
  bool live_ = false;
  bool batch_next_ = true;
};

}  // namespace kavro
