// The live monitors: one thread ("live-{}") and one index shard per monitor.
// Every connection registers with the shard of its connection number
// (conn_id % shards), so one thread serves all its live deliveries, in order,
// and reaches its inbox and outgoing queue without asking the connection.
// Lock order: a shard's mutex, then one outgoing-queue or inbox mutex at a
// time; never a shard's mutex under either.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "relay/live/live_index.h"

namespace kavro {

// The gauge "live_queue": batch references sent to the monitors' channels and
// not yet taken out.
constexpr std::string_view kLiveQueueName = "live_queue";
constexpr std::string_view kLiveQueueHelp = "Batches of new events waiting to be matched against live subscriptions.";
std::atomic<int64_t>& live_queue_gauge();

// Batches a monitor's channel holds before the broadcaster waits.
constexpr size_t kLiveChannelCapacity = 256;
// Live bytes unsent in a connection's outgoing queue beyond which it is behind.
constexpr uint64_t kLiveUnsentLimit = 16u << 20;

// One new event for the monitors: stored (with its seq) or ephemeral (none).
struct LiveInput {
  std::optional<uint64_t> seq;
  std::shared_ptr<const std::string> record;
};

// One event of a batch, with its JSON rendered at most once, by whichever
// monitor first needs it.
class LiveItem {
 public:
  LiveItem() = default;
  LiveItem(const LiveItem&) = delete;
  LiveItem& operator=(const LiveItem&) = delete;

  std::optional<uint64_t> seq;
  std::shared_ptr<const std::string> record;

  const std::shared_ptr<const std::string>& json(const RecordView& view) const;

 private:
  mutable std::once_flag once_;
  mutable std::shared_ptr<const std::string> json_;
};

// Shared, immutable once built: every shard receives the same one.
using LiveBatch = std::vector<LiveItem>;

// A bounded channel of batch references with one receiver.
class LiveChannel {
 public:
  // Waits while full; false (nothing sent) once closed.
  bool send(std::shared_ptr<const LiveBatch> batch) EXCLUDES(mu_);
  // Without waiting, for senders that must not hold their thread: sent, or
  // closed (nothing sent), or full, and then `on_room` is kept and called
  // once, on the receiving thread or at close, when room may have come.
  enum class TrySend : uint8_t { sent, full, closed };
  TrySend send_or_call_back(const std::shared_ptr<const LiveBatch>& batch, std::function<void()> on_room)
      EXCLUDES(mu_);
  // Waits; none once closed and drained.
  std::shared_ptr<const LiveBatch> recv() EXCLUDES(mu_);
  void close() EXCLUDES(mu_);

 private:
  Mutex mu_;
  CondVar not_full_;
  CondVar not_empty_;
  std::deque<std::shared_ptr<const LiveBatch>> q_ GUARDED_BY(mu_);
  std::deque<std::function<void()>> room_waiters_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

struct MonitorShard {
  Mutex mu;
  ShardIndex index GUARDED_BY(mu);
  LiveChannel channel;
  // Batches handed to this shard's thread, and those it has finished matching
  // (the gauge drops when a batch is taken, before it is matched): equal when
  // the shard has nothing left to do, which tests wait for.
  std::atomic<uint64_t> batches_sent{0};
  std::atomic<uint64_t> batches_done{0};
};

class Monitors {
 public:
  // At least one shard; no thread runs until start_threads.
  explicit Monitors(size_t shards);
  // Closes the channels and waits for the threads to drain them.
  ~Monitors();
  Monitors(const Monitors&) = delete;
  Monitors& operator=(const Monitors&) = delete;

  // Half the available processors (1 when unknown), from 1 to 8.
  static size_t default_shard_count(unsigned available_processors);

  // Starts "live-0" … one per shard; the start-up treats a failure as fatal.
  Status start_threads();
  // Closes every channel and joins the threads once they drained theirs.
  void stop_threads();

  size_t size() const { return shards_.size(); }
  MonitorShard& shard_of(uint64_t conn_id) { return *shards_[conn_id % shards_.size()]; }
  MonitorShard& shard(size_t i) { return *shards_[i]; }

  // Adding a connection number twice is a broken invariant.
  void add_connection(uint64_t conn_id, ConnectionEntry entry);
  // Removes the connection with its live subscriptions; afterwards no live
  // thread reaches its queues. Nothing when it isn't there.
  void remove_connection(uint64_t conn_id);
  // Files a REQ's filters before its stored query starts; `sub_id`'s
  // allocation is the identity its live notices carry.
  void register_subscription(uint64_t conn_id, std::shared_ptr<const std::string> sub_id,
                             std::vector<Filter> filters, const Visibility& visibility);
  // After the REQ's EOSE: its filters deliver directly from the boundary on.
  void mark_subscription_live(uint64_t conn_id, const std::shared_ptr<const std::string>& sub_id,
                              uint64_t boundary);
  // Removes one live subscription of the connection; nothing when absent.
  void remove_subscription(uint64_t conn_id, std::string_view sub_id);
  // Connections registered in all shards (for tests and metrics).
  size_t connection_count();
  bool has_connection(uint64_t conn_id);

 private:
  std::vector<std::unique_ptr<MonitorShard>> shards_;
  std::vector<std::thread> threads_;
};

// One batch of the events, in order, to be shared by every shard.
std::shared_ptr<const LiveBatch> make_live_batch(std::vector<LiveInput> items);

// Hands the events (in order) to every shard, waiting while a shard's channel
// is full: from a plain thread only, never from the async run time (tasks
// await monitors_broadcast_async, relay/live/broadcast_async.h).
void monitors_broadcast(Monitors& monitors, std::vector<LiveInput> items);

// The body of one monitor thread; returns when its channel is closed and drained.
void run_live_thread(MonitorShard& shard);

// Appends one EVENT message to the connection's outgoing queue unless more than
// 16 MiB of live bytes wait unsent there; when nothing was waiting, writes it
// to the socket at once (what doesn't go is left to the connection's flush).
bool deliver_live_event(OutgoingQueue& outgoing, std::string_view sub_id_json, std::string_view event_json);

}  // namespace kavro
