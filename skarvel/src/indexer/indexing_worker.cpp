#include "skarvel/src/indexer/indexing_worker.h"

#include <pthread.h>

#include <exception>
#include <system_error>
#include <utility>
#include <vector>

#include "skarvel-common/log.h"
#include "skarvel/src/executor/executor.h"
#include "skarvel/src/index/segment_reader.h"
#include "skarvel/src/indexer/apply_deletes.h"
#include "skarvel/src/indexer/segment_writer.h"

namespace skarvel {
namespace {

constexpr std::string_view kWorkerTarget = "skarvel::indexer::index_writer";

// The next batch that holds an operation; none at the queue's end.
std::optional<AddBatch> next_batch(const OperationReceiver& receiver) {
  for (;;) {
    std::optional<AddBatch> batch = receiver.recv();
    if (!batch || !batch->empty()) return batch;
  }
}

Result<std::unique_ptr<SegmentView>> open_segment_view(const Segment& segment) {
  SKARVEL_ASSIGN_OR_RETURN(SegmentReader reader, SegmentReader::open(segment));
  return std::unique_ptr<SegmentView>(std::make_unique<SegmentReader>(std::move(reader)));
}

// One segment from `first` and the batches after it, flushed within the
// budget and handed to the updater. REQUIRES: first is not empty.
Result<void> index_documents(size_t memory_budget, Segment segment, AddBatch first, const OperationReceiver& receiver,
                             SegmentUpdater& updater, std::unique_ptr<DeleteCursor> cursor) {
  SKARVEL_ASSIGN_OR_RETURN(SegmentWriter writer, SegmentWriter::for_segment(memory_budget, segment));
  // The writer refuses budgets at or below the margin, so this is positive.
  const size_t threshold = memory_budget - kFlushMarginBytes;
  std::optional<AddBatch> batch(std::move(first));
  while (batch) {
    for (AddOperation& op : *batch) SKARVEL_TRY(writer.add_document(std::move(op)));
    // Between batches only: a batch never spans two segments.
    if (writer.mem_usage() >= threshold) {
      SKARVEL_LOG(Info, kWorkerTarget, "Buffer limit reached, flushing segment with maxdoc={}.", writer.max_doc());
      break;
    }
    batch = next_batch(receiver);
  }
  // The writer is being dropped: nothing is published.
  if (updater.is_killed()) return {};
  const uint32_t max_doc = writer.max_doc();
  SKARVEL_CHECK(max_doc >= 1, "a flushed segment holds at least the first batch's documents");
  SKARVEL_ASSIGN_OR_RETURN(const std::vector<Opstamp> doc_opstamps, std::move(writer).finalize());
  const Segment flushed(segment.index(), segment.meta().with_max_doc(max_doc));
  SKARVEL_ASSIGN_OR_RETURN(std::optional<BitSet> alive,
                           apply_flush_deletes(flushed, *cursor, doc_opstamps, open_segment_view));
  return updater.schedule_add_segment(SegmentEntry(flushed.meta(), std::move(alive), std::move(cursor))).wait();
}

Result<void> run_worker(const OperationReceiver& receiver, SegmentUpdater& updater, DeleteCursor& cursor,
                        size_t memory_budget, const Index& index) {
  while (std::optional<AddBatch> batch = next_batch(receiver)) {
    // Deletes issued before the segment's first document cannot touch it.
    cursor.skip_to(batch->front().opstamp);
    SKARVEL_TRY(
        index_documents(memory_budget, new_segment(index), std::move(*batch), receiver, updater, cursor.clone()));
  }
  return {};
}

}  // namespace

std::string indexing_worker_name(size_t id) { return pool_thread_name("skarvel-index", id); }

Result<IndexingWorker> IndexingWorker::start(size_t id, WorkerParts parts) {
  auto outcome = std::make_shared<WorkerOutcome>();
  auto held = std::make_shared<WorkerParts>(std::move(parts));
  try {
    const std::string name = indexing_worker_name(id);
    std::thread thread([held, outcome, name]() mutable {
      std::shared_ptr<WorkerParts> p = std::move(held);
      try {
        outcome->result = run_worker(p->receiver, p->updater, *p->cursor, p->memory_budget, p->index);
        if (outcome->result.ok()) p->guard.defuse();
      } catch (const std::exception& e) {
        outcome->panicked = true;
        outcome->panic_text = e.what();
      } catch (...) {
        outcome->panicked = true;
      }
      if (outcome->panicked)
        SKARVEL_LOG(Error, kWorkerTarget, "indexing worker {} panicked: {}", name,
                    outcome->panic_text.value_or("not a std::exception"));
      // The parts go here, on the worker's thread: the guard kills the
      // writer's status unless defused.
      p.reset();
    });
    // Named from here, so the name is in place once start returns; a name is
    // a courtesy: its failure is ignored.
    (void)pthread_setname_np(thread.native_handle(), name.c_str());
    return IndexingWorker(std::move(thread), std::move(outcome));
  } catch (const std::system_error& e) {
    // `held` goes with this frame: its guard kills the status.
    return SkarvelError(IoError::from_errno(e.code().value()));
  }
}

WorkerOutcome IndexingWorker::join() {
  thread_.join();
  return std::move(*outcome_);
}

}  // namespace skarvel
