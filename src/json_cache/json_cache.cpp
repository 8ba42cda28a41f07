#include "json_cache/json_cache.h"

#include <unordered_map>
#include <utility>

#include "base/thread_annotations.h"

namespace kavro {
namespace {

// Sequence numbers are dense, so one multiplication spreads them well.
struct SeqHash {
  size_t operator()(uint64_t seq) const { return static_cast<size_t>(seq * 0x9e3779b97f4a7c15ULL); }
};

uint64_t cost_of(const JsonCacheEntry& e) {
  return (e.json ? e.json->size() : 0) + e.record.size();
}

size_t shard_of(uint64_t seq) { return static_cast<size_t>(seq & (JsonCache::kShards - 1)); }

}  // namespace

struct JsonCache::Shard {
  Mutex mu;
  std::unordered_map<uint64_t, std::shared_ptr<const JsonCacheEntry>, SeqHash> map GUARDED_BY(mu);
  // Sequence numbers in first-insertion order, as a ring that grows by doubling.
  std::vector<uint64_t> ring GUARDED_BY(mu);
  size_t head GUARDED_BY(mu) = 0;
  size_t count GUARDED_BY(mu) = 0;
  uint64_t total GUARDED_BY(mu) = 0;

  void push_back(uint64_t seq) REQUIRES(mu) {
    if (count == ring.size()) {
      std::vector<uint64_t> grown(ring.empty() ? 16 : ring.size() * 2);
      for (size_t k = 0; k < count; ++k) grown[k] = ring[(head + k) % ring.size()];
      ring = std::move(grown);
      head = 0;
    }
    ring[(head + count) % ring.size()] = seq;
    ++count;
  }

  uint64_t pop_front() REQUIRES(mu) {
    const uint64_t seq = ring[head];
    head = (head + 1) % ring.size();
    --count;
    return seq;
  }
};

JsonCache::JsonCache() {
  for (auto& s : shards_) s = std::make_unique<Shard>();
}

JsonCache::~JsonCache() = default;

std::shared_ptr<const JsonCacheEntry> JsonCache::get(uint64_t seq) const {
  Shard& shard = *shards_[shard_of(seq)];
  MutexLock lock(shard.mu);
  auto it = shard.map.find(seq);
  if (it == shard.map.end()) return nullptr;
  return it->second;
}

void JsonCache::insert(uint64_t seq, std::shared_ptr<const JsonCacheEntry> entry) {
  if (!entry) return;
  const uint64_t cost = cost_of(*entry);
  if (cost > kLimit) return;  // would never fit; the caller sends its own text
  Shard& shard = *shards_[shard_of(seq)];
  // The old entry, if replaced, is released after the lock.
  std::shared_ptr<const JsonCacheEntry> dropped;
  std::vector<std::shared_ptr<const JsonCacheEntry>> evicted;
  {
    MutexLock lock(shard.mu);
    auto [it, inserted] = shard.map.try_emplace(seq, entry);
    if (inserted) {
      shard.push_back(seq);
      shard.total += cost;
    } else {
      // The queue keeps its place, but the total must follow the new cost.
      shard.total = shard.total - cost_of(*it->second) + cost;
      dropped = std::exchange(it->second, std::move(entry));
    }
    while (shard.total > kLimit && shard.count > 0) {
      auto victim = shard.map.find(shard.pop_front());
      if (victim == shard.map.end()) continue;
      const uint64_t c = cost_of(*victim->second);
      shard.total = c < shard.total ? shard.total - c : 0;
      evicted.push_back(std::move(victim->second));
      shard.map.erase(victim);
    }
  }
}

uint64_t JsonCache::shard_total(size_t shard) const {
  Shard& s = *shards_[shard % kShards];
  MutexLock lock(s.mu);
  return s.total;
}

}  // namespace kavro
