// The live-monitor shards: every connection registers with the shard of its
// connection number (conn_id % shards), so that the live threads reach its
// inbox and its outgoing queue without asking the connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/thread_annotations.h"
#include "relay/queue/ok_answer.h"
#include "relay/ws/outgoing.h"

namespace kavro {

// Live notices a connection's inbox takes before it is dropped as behind.
constexpr uint64_t kLiveInboxLimit = 16384;

// One live subscription as the shard knows it.
struct LiveSubscription {
  std::shared_ptr<const std::string> identity;  // the registration, compared by pointer
};

// What a shard holds of one connection.
struct ConnectionEntry {
  std::shared_ptr<LiveInbox> inbox;
  uint64_t inbox_limit = kLiveInboxLimit;
  std::shared_ptr<OutgoingQueue> outgoing;
  std::map<std::string, LiveSubscription, std::less<>> subscriptions;  // by subscription id
};

struct MonitorShard {
  Mutex mu;
  std::unordered_map<uint64_t, ConnectionEntry> connections GUARDED_BY(mu);
};

class Monitors {
 public:
  // At least one shard.
  explicit Monitors(size_t shards);

  size_t size() const { return shards_.size(); }
  MonitorShard& shard_of(uint64_t conn_id) { return *shards_[conn_id % shards_.size()]; }

  // Under the shard's lock. Adding a connection number twice is a broken invariant.
  void add_connection(uint64_t conn_id, ConnectionEntry entry);
  // Removes the connection with its live subscriptions; afterwards no live
  // thread reaches its queues. Nothing when it isn't there.
  void remove_connection(uint64_t conn_id);
  // Removes one live subscription of the connection; nothing when absent.
  void remove_subscription(uint64_t conn_id, std::string_view sub_id);
  // Connections registered in all shards (for tests and metrics).
  size_t connection_count();
  bool has_connection(uint64_t conn_id);

 private:
  std::vector<std::unique_ptr<MonitorShard>> shards_;
};

}  // namespace kavro
