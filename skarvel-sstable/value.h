// The values a sorted-string table keeps beside its keys. A table holds one
// kind: none (a dictionary whose ordinals are the point) or a byte range
// [start, end) per key (the column-name table of a columnar file). A block's
// ranges are contiguous, so they are written as boundaries: LEB128(b), then
// the first boundary and each later one minus the one before it, b being
// the number of ranges + 1 (0 for none).
#pragma once

#include <cstdint>
#include <vector>

#include "skarvel-common/byte_reader.h"
#include "skarvel-common/error.h"

namespace skarvel::sstable {

enum class ValueKind : uint8_t { kVoid, kRange };

struct ByteRange {
  uint64_t start = 0;
  uint64_t end = 0;
  bool operator==(const ByteRange&) const = default;
};

// Collects the ranges of the current block.
class RangeValueWriter {
 public:
  // REQUIRES: the block's first range, or one that starts where the
  // previous one ended (the program stops otherwise).
  void write(ByteRange range);
  // Appends the block's values part and starts the next block.
  void serialize_block(std::vector<uint8_t>& out);

 private:
  std::vector<uint64_t> boundaries_;
};

// Replaces `out` with the ranges of a block's values part; the reader ends
// past it. InvalidData for bytes that end early or boundaries that decrease.
Result<void> read_range_values(ByteReader& reader, std::vector<ByteRange>& out);

}  // namespace skarvel::sstable
