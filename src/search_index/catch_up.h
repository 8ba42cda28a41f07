// How the indexer cuts a catch-up: chunks of seqs, each committed, each
// scanned on one thread or on eight.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace kavro {

inline constexpr uint64_t kCatchUpChunk = 400'000;
// Shorter ranges are scanned by one thread.
inline constexpr uint64_t kParallelScanFrom = 10'000;
inline constexpr uint64_t kScanThreads = 8;

// The next chunk from `next_seq` towards `target`: [next_seq, end) cut into
// the half-open ranges of its scan threads, in order. Empty when the target
// isn't ahead: a target below next_seq never moves it back.
struct CatchUpChunk {
  uint64_t end = 0;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
};
CatchUpChunk next_chunk(uint64_t next_seq, uint64_t target);

}  // namespace kavro
