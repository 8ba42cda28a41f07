// Rendered event JSON of recently served events, keyed by sequence number, bounded by
// bytes in 16 independently locked shards, evicted in insertion order.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "record/record.h"

namespace kavro {

struct JsonCacheEntry {
  Bytes record;                            // a copy of the record
  std::shared_ptr<const std::string> json;  // shared with outgoing queues
};

class JsonCache {
 public:
  static constexpr size_t kShards = 16;
  static constexpr uint64_t kLimit = 0x800000;  // bytes a shard

  JsonCache();
  ~JsonCache();
  std::shared_ptr<const JsonCacheEntry> get(uint64_t seq) const;
  void insert(uint64_t seq, std::shared_ptr<const JsonCacheEntry> entry);

  // The bytes a shard holds (for tests and metrics).
  uint64_t shard_total(size_t shard) const;

 private:
  struct Shard;
  std::array<std::unique_ptr<Shard>, kShards> shards_;
};

}  // namespace kavro
