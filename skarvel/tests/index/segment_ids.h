// Segment ids the index tests tell apart by their first byte.
#pragma once

#include <array>
#include <cstdint>

#include "skarvel/src/index/segment_id.h"

namespace skarvel::test {

inline SegmentId id_of(uint8_t first) {
  std::array<uint8_t, 16> b{};
  b[0] = first;
  b[15] = 0xee;
  return SegmentId(b);
}

}  // namespace skarvel::test
