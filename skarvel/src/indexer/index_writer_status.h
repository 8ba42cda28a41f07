// Whether the current generation of an index writer's workers may go on: an
// alive flag and the receiving end of the generation's operation queue. A
// worker that fails kills the status (through its WriterKillGuard): the
// receiver is dropped, so no worker can start on that queue any more, and
// add_document refuses from then on. Each prepare_commit starts a new one.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "skarvel-common/thread_annotations.h"
#include "skarvel/src/indexer/operation_queue.h"

namespace skarvel {

class IndexWriterStatus {
 public:
  explicit IndexWriterStatus(OperationReceiver receiver) : receiver_(std::move(receiver)) {}

  // Read without the lock: add_document's fast path.
  bool is_alive() const { return alive_.load(); }
  // A receiver of the queue, none once killed.
  std::optional<OperationReceiver> operation_receiver() const SKARVEL_EXCLUDES(mu_);
  // Not alive from now on; the status's receiver is dropped.
  void kill() SKARVEL_EXCLUDES(mu_);

 private:
  std::atomic<bool> alive_{true};
  mutable SharedMutex mu_;
  std::optional<OperationReceiver> receiver_ SKARVEL_GUARDED_BY(mu_);
};

// Kills the status when it goes, unless defused: a worker ending on an
// error, an exception or a thread that never started.
class WriterKillGuard {
 public:
  explicit WriterKillGuard(std::shared_ptr<IndexWriterStatus> status) : status_(std::move(status)) {}
  WriterKillGuard(WriterKillGuard&&) noexcept = default;
  WriterKillGuard& operator=(WriterKillGuard&&) = delete;
  WriterKillGuard(const WriterKillGuard&) = delete;
  WriterKillGuard& operator=(const WriterKillGuard&) = delete;
  ~WriterKillGuard() {
    if (status_ != nullptr) status_->kill();
  }
  void defuse() { status_.reset(); }

 private:
  std::shared_ptr<IndexWriterStatus> status_;
};

}  // namespace skarvel
