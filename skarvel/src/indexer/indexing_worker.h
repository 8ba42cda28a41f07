// An indexing worker: a thread of the index writer that takes batches from
// the operation queue, fills one segment writer at a time within its memory
// budget, flushes the segment when the budget is nearly used or the queue
// ends, applies the deletes queued meanwhile and hands the segment to the
// segment updater. Any error or exception ends it and kills the writer's
// status through its guard.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "skarvel-common/error.h"
#include "skarvel/src/index/index.h"
#include "skarvel/src/indexer/delete_cursor.h"
#include "skarvel/src/indexer/index_writer_status.h"
#include "skarvel/src/indexer/operation_queue.h"
#include "skarvel/src/indexer/segment_updater.h"

namespace skarvel {

// Bytes kept free below a worker's budget: a segment is flushed once its
// writer uses budget - this after a batch.
inline constexpr size_t kFlushMarginBytes = 1'000'000;

// "skarvel-index{id}": the 15 bytes Linux keeps of a thread name.
std::string indexing_worker_name(size_t id);

// What a worker is started with.
struct WorkerParts {
  OperationReceiver receiver;
  WriterKillGuard guard;
  SegmentUpdater updater;
  std::unique_ptr<DeleteCursor> cursor;
  size_t memory_budget = 0;
  Index index;
};

// How a worker ended: its result, or the text of the exception that
// escaped it (none for one that is no std::exception).
struct WorkerOutcome {
  Result<void> result;
  bool panicked = false;
  std::optional<std::string> panic_text;
};

class IndexingWorker {
 public:
  // Starts the thread. Errors: IoError with the platform's error when the
  // thread cannot start; the parts are dropped then, which kills the
  // writer's status.
  static Result<IndexingWorker> start(size_t id, WorkerParts parts);

  IndexingWorker(IndexingWorker&&) noexcept = default;
  IndexingWorker& operator=(IndexingWorker&&) noexcept = default;
  // REQUIRES: joined (a joinable std::thread stops the program).
  ~IndexingWorker() = default;

  // Waits for the thread to end. REQUIRES: called once.
  WorkerOutcome join();

 private:
  IndexingWorker(std::thread thread, std::shared_ptr<WorkerOutcome> outcome)
      : thread_(std::move(thread)), outcome_(std::move(outcome)) {}
  std::thread thread_;
  // Written by the thread before it ends; read after the join.
  std::shared_ptr<WorkerOutcome> outcome_;
};

}  // namespace skarvel
