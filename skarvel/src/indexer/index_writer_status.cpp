#include "skarvel/src/indexer/index_writer_status.h"

namespace skarvel {

std::optional<OperationReceiver> IndexWriterStatus::operation_receiver() const {
  ReaderMutexLock lock(mu_);
  return receiver_;
}

void IndexWriterStatus::kill() {
  std::optional<OperationReceiver> dropped;
  {
    WriterMutexLock lock(mu_);
    alive_.store(false);
    dropped = std::move(receiver_);
    receiver_.reset();
  }
  // Released outside the lock: the last receiver wakes blocked senders.
}

}  // namespace skarvel
