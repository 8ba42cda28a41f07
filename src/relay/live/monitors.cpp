#include "relay/live/monitors.h"

#include "base/error.h"

namespace kavro {

Monitors::Monitors(size_t shards) {
  if (shards == 0) shards = 1;
  shards_.reserve(shards);
  for (size_t i = 0; i < shards; ++i) shards_.push_back(std::make_unique<MonitorShard>());
}

void Monitors::add_connection(uint64_t conn_id, ConnectionEntry entry) {
  MonitorShard& s = shard_of(conn_id);
  MutexLock lock(s.mu);
  if (!s.connections.emplace(conn_id, std::move(entry)).second) invariant_failed("a connection number is registered once");
}

void Monitors::remove_connection(uint64_t conn_id) {
  MonitorShard& s = shard_of(conn_id);
  ConnectionEntry gone;
  {
    MutexLock lock(s.mu);
    auto it = s.connections.find(conn_id);
    if (it == s.connections.end()) return;
    gone = std::move(it->second);
    s.connections.erase(it);
  }
  // `gone` (its queues' last shard references) is released outside the lock.
}

void Monitors::remove_subscription(uint64_t conn_id, std::string_view sub_id) {
  MonitorShard& s = shard_of(conn_id);
  MutexLock lock(s.mu);
  auto it = s.connections.find(conn_id);
  if (it == s.connections.end()) return;
  auto sub = it->second.subscriptions.find(sub_id);
  if (sub != it->second.subscriptions.end()) it->second.subscriptions.erase(sub);
}

size_t Monitors::connection_count() {
  size_t n = 0;
  for (auto& s : shards_) {
    MutexLock lock(s->mu);
    n += s->connections.size();
  }
  return n;
}

bool Monitors::has_connection(uint64_t conn_id) {
  MonitorShard& s = shard_of(conn_id);
  MutexLock lock(s.mu);
  return s.connections.count(conn_id) != 0;
}

}  // namespace kavro
