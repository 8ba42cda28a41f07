/*
 * Runs the batch channel on one mutex, two condition variables and counts of receivers and
 * waiters. Both ends share the Channel through shared_ptr, so it lives until the last of them lets
 * go. Queue, flag and counts change under the mutex, while wake-ups go out after it is released,
 * so a woken thread need not wait for the notifier's lock.
 */
#include "skarvel/src/indexer/operation_queue.h"

#include "skarvel-common/error.h"

namespace skarvel {

using operation_queue_detail::Channel;

std::pair<OperationSender, OperationReceiver> make_operation_queue(size_t capacity) {
  SKARVEL_CHECK(capacity >= 1, "an operation queue needs room for one batch");
  auto ch = std::make_shared<Channel>(capacity);
  return {OperationSender(ch), OperationReceiver(ch)};
}

OperationSender& OperationSender::operator=(OperationSender&& other) noexcept {
  if (this != &other) {
    close();
    ch_ = std::move(other.ch_);
  }
  return *this;
}

void OperationSender::close() {
  if (ch_ == nullptr) return;
  // The move empties ch_, so closing again returns at the check above, and the local pointer keeps
  // the channel alive through the notify.
  std::shared_ptr<Channel> ch = std::move(ch_);
  {
    MutexLock lock(ch->mu);
    ch->sender_gone = true;
  }
  // All of them, because each waiting receiver has to see the end for itself.
  ch->not_empty.notify_all();
}

std::optional<AddBatch> OperationSender::send(AddBatch batch) const {
  SKARVEL_CHECK(ch_ != nullptr, "a batch was sent on a closed operation queue");
  Channel& ch = *ch_;
  bool wake = false;
  {
    MutexLock lock(ch.mu);
    if (ch.receivers > 0 && ch.queue.size() >= ch.capacity) {
      ++ch.senders_waiting;
      ch.not_full.wait(ch.mu,
                       [&]() SKARVEL_REQUIRES(ch.mu) { return ch.receivers == 0 || ch.queue.size() < ch.capacity; });
      --ch.senders_waiting;
    }
    // Tested after the wait too, since the last receiver may have gone meanwhile; the batch is not
    // moved yet and goes back whole.
    if (ch.receivers == 0) return batch;
    ch.queue.push_back(std::move(batch));
    wake = ch.receivers_waiting > 0;
  }
  if (wake) ch.not_empty.notify_one();
  return std::nullopt;
}

OperationReceiver::OperationReceiver(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {
  MutexLock lock(ch_->mu);
  ++ch_->receivers;
}

OperationReceiver::OperationReceiver(const OperationReceiver& other) : ch_(other.ch_) {
  if (ch_ == nullptr) return;
  MutexLock lock(ch_->mu);
  ++ch_->receivers;
}

OperationReceiver& OperationReceiver::operator=(const OperationReceiver& other) {
  // The temporary registers as a receiver, then the move assignment releases the old registration
  // and takes over the new one uncounted: two receivers on one channel go 2, 3, 2.
  if (this != &other) *this = OperationReceiver(other);
  return *this;
}

OperationReceiver& OperationReceiver::operator=(OperationReceiver&& other) noexcept {
  if (this != &other) {
    release();
    ch_ = std::move(other.ch_);
  }
  return *this;
}

void OperationReceiver::release() {
  if (ch_ == nullptr) return;
  std::shared_ptr<Channel> ch = std::move(ch_);
  bool last = false;
  {
    MutexLock lock(ch->mu);
    last = --ch->receivers == 0;
  }
  // Blocked senders learn that nobody will take their batch.
  if (last) ch->not_full.notify_all();
}

std::optional<AddBatch> OperationReceiver::recv() const {
  SKARVEL_CHECK(ch_ != nullptr, "a batch was taken from a released operation receiver");
  Channel& ch = *ch_;
  std::optional<AddBatch> out;
  bool wake = false;
  {
    MutexLock lock(ch.mu);
    if (!ch.sender_gone && ch.queue.empty()) {
      ++ch.receivers_waiting;
      ch.not_empty.wait(ch.mu, [&]() SKARVEL_REQUIRES(ch.mu) { return ch.sender_gone || !ch.queue.empty(); });
      --ch.receivers_waiting;
    }
    // The queue decides, not sender_gone, so batches queued before the close are still delivered.
    if (ch.queue.empty()) return std::nullopt;
    out.emplace(std::move(ch.queue.front()));
    ch.queue.pop_front();
    // Blocked senders are woken once half the room is free, not at every
    // batch taken: they then fill it without a wake-up each.
    wake = ch.senders_waiting > 0 && ch.queue.size() <= ch.capacity / 2;
  }
  // With capacity 10 this happens once 5 or fewer batches remain, with capacity 1 once the queue
  // is empty. Senders that find it full again go back to waiting.
  if (wake) ch.not_full.notify_all();
  return out;
}

}  // namespace skarvel
