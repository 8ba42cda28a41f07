// The one way the engine's writers hand out bytes. Every codec (postings,
// term dictionaries, columns, sorted-string tables, transducers) writes to a
// ByteSink, and a directory's file writer and a composite file's sub-file
// writer are ByteSinks, so a format writes to a file, to a part of one or to
// memory through the same calls.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "skarvel-common/error.h"

namespace skarvel {

// Where a writer's bytes go, a part at a time.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Takes every byte of `bytes` or fails.
  virtual Result<void> write(std::span<const uint8_t> bytes) = 0;
  virtual Result<void> flush() { return {}; }
};

// A sink that keeps everything in memory.
class VecSink final : public ByteSink {
 public:
  Result<void> write(std::span<const uint8_t> part) override {
    bytes.insert(bytes.end(), part.begin(), part.end());
    return {};
  }
  std::vector<uint8_t> bytes;
};

}  // namespace skarvel
