// What the postings of one term are: how many documents hold it and where
// its postings and positions lie in its field's postings and positions data.
#pragma once

#include <cstdint>

namespace skarvel {

// A byte range [start, end).
struct ByteRange {
  uint64_t start = 0;
  uint64_t end = 0;
  bool operator==(const ByteRange&) const = default;
  // end - start, and 0 when end is below start.
  uint64_t len() const { return end > start ? end - start : 0; }
};

struct TermInfo {
  uint32_t doc_freq = 0;
  ByteRange postings_range;
  ByteRange positions_range;
  bool operator==(const TermInfo&) const = default;
};

}  // namespace skarvel
