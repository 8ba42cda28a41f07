// The queue between the index writer and its indexing workers: a bounded
// multi-producer multi-consumer channel of AddBatch. Sending blocks while it
// is full; each batch goes to exactly one receiver. The channel closes when
// its sending end goes: receivers still get what is queued, then the end.
// When every receiver is gone a send fails at once, handing the batch back.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include <absl/container/inlined_vector.h>

#include "skarvel-common/thread_annotations.h"
#include "skarvel/src/indexer/operation.h"

namespace skarvel {

// Operations in increasing opstamp order; a one-document batch needs no
// allocation beyond the document.
using AddBatch = absl::InlinedVector<AddOperation, 4>;

inline constexpr size_t kOperationQueueCapacity = 10000;

namespace operation_queue_detail {
struct Channel {
  explicit Channel(size_t capacity) : capacity(capacity) {}
  const size_t capacity;
  Mutex mu;
  CondVar not_empty;  // receivers wait: a batch queued, or the sender gone
  CondVar not_full;   // senders wait: a batch taken, or the last receiver gone
  std::deque<AddBatch> queue SKARVEL_GUARDED_BY(mu);
  // Who waits, so that a side wakes the other only when someone waits:
  // an indexing worker draining a full queue would otherwise pay a wake-up
  // syscall for every document.
  size_t senders_waiting SKARVEL_GUARDED_BY(mu) = 0;
  size_t receivers_waiting SKARVEL_GUARDED_BY(mu) = 0;
  bool sender_gone SKARVEL_GUARDED_BY(mu) = false;
  size_t receivers SKARVEL_GUARDED_BY(mu) = 0;
};
}  // namespace operation_queue_detail

class OperationReceiver;

// The one sending end; dropping it closes the channel.
class OperationSender {
 public:
  OperationSender(OperationSender&&) noexcept = default;
  OperationSender& operator=(OperationSender&& other) noexcept;
  OperationSender(const OperationSender&) = delete;
  OperationSender& operator=(const OperationSender&) = delete;
  ~OperationSender() { close(); }

  // Queues the batch, waiting while the channel is full. Gives the batch
  // back when no receiver is left (also one that went while waiting).
  std::optional<AddBatch> send(AddBatch batch) const;

 private:
  friend std::pair<OperationSender, OperationReceiver> make_operation_queue(size_t capacity);
  explicit OperationSender(std::shared_ptr<operation_queue_detail::Channel> ch) : ch_(std::move(ch)) {}
  void close();
  std::shared_ptr<operation_queue_detail::Channel> ch_;
};

// A receiving end; copies are further receivers of the same channel.
class OperationReceiver {
 public:
  OperationReceiver(const OperationReceiver& other);
  OperationReceiver& operator=(const OperationReceiver& other);
  OperationReceiver(OperationReceiver&&) noexcept = default;
  OperationReceiver& operator=(OperationReceiver&& other) noexcept;
  ~OperationReceiver() { release(); }

  // The next batch, waiting as long as needed; none once the sender is gone
  // and nothing is left.
  std::optional<AddBatch> recv() const;

 private:
  friend std::pair<OperationSender, OperationReceiver> make_operation_queue(size_t capacity);
  explicit OperationReceiver(std::shared_ptr<operation_queue_detail::Channel> ch);
  void release();
  std::shared_ptr<operation_queue_detail::Channel> ch_;
};

// REQUIRES: capacity >= 1.
std::pair<OperationSender, OperationReceiver> make_operation_queue(size_t capacity = kOperationQueueCapacity);

}  // namespace skarvel
