/*
 * Fans new events out to live subscriptions. The broadcaster offers one shared batch to every
 * shard's channel; the shard's thread takes batches in order, matches each item against its index
 * under the shard mutex, and either appends the event to the connection's outgoing queue or holds
 * a notice in its inbox. Connection and subscription changes take the same mutex, so they fall
 * between two items, never inside one. Closing a channel refuses new batches but leaves the queued
 * ones to drain, which is how the threads end.
 */
#include "relay/live/monitors.h"

#include <pthread.h>

#include <string>
#include <system_error>
#include <utility>

#include "base/error.h"
#include "record/event_json.h"
#include "relay/ws/frame.h"

namespace kavro {

std::atomic<int64_t>& live_queue_gauge() {
  static std::atomic<int64_t> gauge{0};
  return gauge;
}

const std::shared_ptr<const std::string>& LiveItem::json(const RecordView& view) const {
  // Shards share the item, so several threads may ask at once: one renders while the others wait,
  // then all get the same string.
  std::call_once(once_, [&] { json_ = std::make_shared<const std::string>(record_to_event_json(view)); });
  return json_;
}

bool LiveChannel::send(std::shared_ptr<const LiveBatch> batch) {
  {
    MutexLock lock(mu_);
    // Testing closed_ too lets a sender blocked on a full channel leave at close instead of
    // waiting for room that may never come.
    not_full_.wait(mu_, [&]() REQUIRES(mu_) { return closed_ || q_.size() < kLiveChannelCapacity; });
    if (closed_) return false;
    q_.push_back(std::move(batch));
  }
  not_empty_.notify_one();
  return true;
}

LiveChannel::TrySend LiveChannel::send_or_call_back(const std::shared_ptr<const LiveBatch>& batch,
                                                    std::function<void()> on_room) {
  {
    MutexLock lock(mu_);
    if (closed_) return TrySend::closed;
    if (q_.size() >= kLiveChannelCapacity) {
      // Kept under the same lock as the size test, so no batch can be taken in between and leave
      // this callback unnoticed.
      room_waiters_.push_back(std::move(on_room));
      return TrySend::full;
    }
    q_.push_back(batch);
  }
  not_empty_.notify_one();
  return TrySend::sent;
}

std::shared_ptr<const LiveBatch> LiveChannel::recv() {
  std::shared_ptr<const LiveBatch> batch;
  std::function<void()> waiter;
  {
    MutexLock lock(mu_);
    not_empty_.wait(mu_, [&]() REQUIRES(mu_) { return closed_ || !q_.empty(); });
    // Empty after the wait can only mean closed; a closed channel still hands out what it holds.
    if (q_.empty()) return nullptr;
    batch = std::move(q_.front());
    q_.pop_front();
    if (!room_waiters_.empty()) {
      waiter = std::move(room_waiters_.front());
      room_waiters_.pop_front();
    }
  }
  not_full_.notify_one();
  // Called without the lock, because the callback may well send again, which locks mu_. The room
  // isn't reserved: another sender can fill it first, and the retry is then told full again.
  if (waiter) waiter();
  return batch;
}

void LiveChannel::close() {
  std::deque<std::function<void()>> waiters;
  {
    MutexLock lock(mu_);
    closed_ = true;
    // Taken in the same step that sets closed_: later senders are turned away before they can add
    // a callback, so none is left uncalled.
    waiters.swap(room_waiters_);
  }
  not_full_.notify_all();
  not_empty_.notify_all();
  for (auto& w : waiters) w();
}

Monitors::Monitors(size_t shards) {
  if (shards == 0) shards = 1;
  shards_.reserve(shards);
  for (size_t i = 0; i < shards; ++i) shards_.push_back(std::make_unique<MonitorShard>());
}

Monitors::~Monitors() { stop_threads(); }

size_t Monitors::default_shard_count(unsigned available_processors) {
  const size_t half = available_processors / 2;
  // Examples: 0 or 1 processors give 1, 6 give 3, 32 give 8.
  return half < 1 ? 1 : half > 8 ? 8 : half;
}

Status Monitors::start_threads() {
  // Thread i serves shard i, so starting at the number of threads already running lets a call
  // after a failed spawn go on where it stopped.
  for (size_t i = threads_.size(); i < shards_.size(); ++i) {
    MonitorShard* shard = shards_[i].get();
    // std::thread reports a failed spawn by throwing; errors here are values.
    try {
      threads_.emplace_back([shard] { run_live_thread(*shard); });
    } catch (const std::system_error& e) {
      return Error("failed to spawn a live subscription thread", Error::from_errno(e.code().value()));
    }
    const std::string name = "live-" + std::to_string(i);
    pthread_setname_np(threads_.back().native_handle(), name.c_str());
  }
  return {};
}

void Monitors::stop_threads() {
  // All channels close before the first join, so the shards drain side by side. A second call, as
  // from the destructor, finds no threads to join.
  for (auto& s : shards_) s->channel.close();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

void Monitors::add_connection(uint64_t conn_id, ConnectionEntry entry) {
  MonitorShard& s = shard_of(conn_id);
  MutexLock lock(s.mu);
  if (!s.index.add_connection(conn_id, std::move(entry))) invariant_failed("a connection number is registered once");
}

void Monitors::remove_connection(uint64_t conn_id) {
  MonitorShard& s = shard_of(conn_id);
  std::optional<ConnectionEntry> gone;
  {
    MutexLock lock(s.mu);
    gone = s.index.remove_connection(conn_id);
  }
  // `gone` (its queues' last shard references) is released outside the lock.
}

void Monitors::register_subscription(uint64_t conn_id, std::shared_ptr<const std::string> sub_id,
                                     std::vector<Filter> filters, const Visibility& visibility) {
  MonitorShard& s = shard_of(conn_id);
  MutexLock lock(s.mu);
  s.index.register_subscription(conn_id, std::move(sub_id), std::move(filters), visibility);
}

void Monitors::mark_subscription_live(uint64_t conn_id, const std::shared_ptr<const std::string>& sub_id,
                                      uint64_t boundary) {
  MonitorShard& s = shard_of(conn_id);
  MutexLock lock(s.mu);
  s.index.mark_subscription_live(conn_id, sub_id, boundary);
}

void Monitors::remove_subscription(uint64_t conn_id, std::string_view sub_id) {
  MonitorShard& s = shard_of(conn_id);
  MutexLock lock(s.mu);
  s.index.unregister_subscription(conn_id, sub_id);
}

size_t Monitors::connection_count() {
  size_t n = 0;
  for (auto& s : shards_) {
    // Locks one shard at a time, so the sum may mix moments while connections come and go.
    MutexLock lock(s->mu);
    n += s->index.connections().size();
  }
  return n;
}

bool Monitors::has_connection(uint64_t conn_id) {
  MonitorShard& s = shard_of(conn_id);
  MutexLock lock(s.mu);
  return s.index.connections().count(conn_id) != 0;
}

std::shared_ptr<const LiveBatch> make_live_batch(std::vector<LiveInput> items) {
  // A LiveItem can be neither copied nor moved, so the vector gets its final size here and is
  // filled in place.
  auto batch = std::make_shared<LiveBatch>(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    (*batch)[i].seq = items[i].seq;
    (*batch)[i].record = std::move(items[i].record);
  }
  return batch;
}

void monitors_broadcast(Monitors& monitors, std::vector<LiveInput> items) {
  if (items.empty()) return;
  const std::shared_ptr<const LiveBatch> shared = make_live_batch(std::move(items));
  for (size_t i = 0; i < monitors.size(); ++i) {
    MonitorShard& shard = monitors.shard(i);
    // Counted before sending, since the shard's thread may take and finish the batch before send
    // returns; counting later could push the gauge below zero. A closed channel undoes both
    // counts.
    live_queue_gauge().fetch_add(1, std::memory_order_relaxed);
    shard.batches_sent.fetch_add(1, std::memory_order_relaxed);
    if (!shard.channel.send(shared)) {
      live_queue_gauge().fetch_sub(1, std::memory_order_relaxed);
      shard.batches_sent.fetch_sub(1, std::memory_order_relaxed);
    }
  }
}

bool deliver_live_event(OutgoingQueue& outgoing, std::string_view sub_id_json, std::string_view event_json) {
  const OutgoingQueue::LiveAppend a = outgoing.append_live_if_unsent_at_most(
      kLiveUnsentLimit, [&](std::string& out) { append_event_frame(out, sub_id_json, event_json); });
  if (!a.appended) return false;
  // Something unsent already: the connection task is writing and takes the new bytes along.
  if (!a.was_idle) return true;
  // An idle client costs one non-blocking write here and no wake-up; what
  // doesn't go (and any error) is the connection task's to finish.
  if (outgoing.try_flush().status != OutgoingQueue::Flush::done) outgoing.request_flush();
  return true;
}

namespace {

void hold(const LiveItem& item, const LiveFilter& f, const ConnectionEntry& entry,
          const std::shared_ptr<const std::string>& json) {
  LiveInbox& inbox = *entry.inbox;
  // This shard's thread is the only one that pushes live notices, so the count
  // can't grow between the test and the push.
  if (inbox.counter().load(std::memory_order_acquire) >= entry.inbox_limit) {
    // At the limit the event isn't queued; the flag is all that records it.
    inbox.set_flag();
    return;
  }
  // Raised before the push, so the counter never lags behind a notice that can already be taken.
  inbox.counter().fetch_add(1, std::memory_order_acq_rel);
  inbox.push(LiveNotice{item.seq.has_value(), item.seq.value_or(0), f.subscription_id, json});
}

void deliver(const LiveItem& item, const RecordView& view, const LiveFilter& f, const ConnectionEntry& entry) {
  const std::shared_ptr<const std::string>& json = item.json(view);
  // A notice still in the inbox forces later events through it too; a direct append would overtake
  // the earlier ones.
  if (f.live && entry.outgoing && entry.inbox->counter().load(std::memory_order_acquire) == 0) {
    // The stored query already sent what lies below the boundary.
    if (item.seq && *item.seq < f.boundary) return;
    if (!deliver_live_event(*entry.outgoing, *f.subscription_id_json, *json)) entry.inbox->set_flag();
    return;
  }
  hold(item, f, entry, json);
}

}  // namespace

void run_live_thread(MonitorShard& shard) {
  MatchScratch scratch;
  while (std::shared_ptr<const LiveBatch> batch = shard.channel.recv()) {
    live_queue_gauge().fetch_sub(1, std::memory_order_relaxed);
    for (const LiveItem& item : *batch) {
      const std::optional<RecordView> view = Record::decode_header(*item.record);
      if (!view) invariant_failed("an encoded record");
      // Locked per item rather than per batch, so registrations needn't wait for a long batch to
      // finish.
      MutexLock lock(shard.mu);
      shard.index.for_each_match(*view, scratch, [&](const LiveFilter& f, const ConnectionEntry& entry) {
        deliver(item, *view, f, entry);
      });
    }
    // Counted only after the whole batch is matched; the release lets a reader that acquires this
    // count see the work behind it.
    shard.batches_done.fetch_add(1, std::memory_order_release);
  }
}

}  // namespace kavro
