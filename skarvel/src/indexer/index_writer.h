// The state behind the public IndexWriter: the writer lock, the stamper, the
// delete queue, the segment updater and its threads, and the current
// generation of workers with their operation queue and status.
#pragma once

#include <skarvel/index_writer.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "skarvel/src/directory/directory.h"
#include "skarvel/src/index/index.h"
#include "skarvel/src/indexer/apply_deletes.h"
#include "skarvel/src/indexer/delete_queue.h"
#include "skarvel/src/indexer/index_writer_status.h"
#include "skarvel/src/indexer/indexing_worker.h"
#include "skarvel/src/indexer/merge_policy.h"
#include "skarvel/src/indexer/operation_queue.h"
#include "skarvel/src/indexer/segment_updater.h"

namespace skarvel {

inline constexpr size_t kMaxIndexingThreads = 4;

// The processors this process may run on: its affinity mask, lowered by the
// cgroup v2 quota (cpu.max) of its cgroup and the cgroups above it; at
// least 1. Errors: IoError when the affinity cannot be read.
Result<size_t> available_parallelism();

struct IndexWriter::State {
  State(Index index, size_t num_workers, size_t budget_per_worker)
      : index(std::move(index)), num_workers(num_workers), budget_per_worker(budget_per_worker) {}
  // Builds the writer in the order its parts depend on; whatever was built
  // is released again on an error, the lock last. Errors: InvalidArgument
  // for no worker or a budget per worker of kFlushMarginBytes or less;
  // LockFailure; those of reading meta.json and of starting the threads.
  // The updater's merge body and policy: by default the writer's own; a
  // test's to hold or watch merges.
  struct Merges {
    std::shared_ptr<SegmentMerger> merger;
    std::shared_ptr<const MergePolicy> policy;
  };
  static Result<std::unique_ptr<State>> create(const Index& index, size_t num_workers, size_t budget_per_worker,
                                               Merges merges = {});
  // A writer as Index::writer_with_num_threads makes one, merging with
  // `merges`.
  static Result<IndexWriter> open(const Index& index, size_t num_workers, size_t budget_per_worker, Merges merges);
  // Kills the updater, closes the queue, joins the workers, waits for the
  // merges (they stop at their next step), stops the updater's threads and
  // releases the lock, in this order: nothing of the writer writes once
  // another can take the lock.
  ~State();

  Result<void> add_indexing_worker();
  // Waits for every worker, in start order, also after one failed: none may
  // outlive the writer lock. The first that failed or threw, if any.
  std::optional<WorkerOutcome> join_workers();
  // Closes the current queue for good: a fresh sender whose receivers are
  // all gone.
  void close_queue();
  // The ErrorInThread of a writer that must not be used any more.
  Result<void> refuse_when_unfit() const;

  // Constant after creation.
  Index index;
  size_t num_workers = 0;
  size_t budget_per_worker = 0;
  Stamper stamper;
  DeleteQueue delete_queue;
  std::shared_ptr<UpdaterThreads> threads;
  std::optional<SegmentUpdater> updater;
  std::unique_ptr<LockGuard> lock;

  // Replaced only while the caller holds the writer alone (prepare_commit,
  // wait_merging_threads, the drop); add_document and delete_term read them.
  std::optional<OperationSender> sender;
  std::shared_ptr<IndexWriterStatus> status;
  std::vector<IndexingWorker> workers;  // in start order
  size_t next_worker_id = 0;

  // Set by a failed prepare_commit or commit: workers may be missing, and
  // with none left a full queue would block add_document for ever.
  std::atomic<bool> unfit{false};
};

}  // namespace skarvel
