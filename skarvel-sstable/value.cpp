/*
 * Stores a block's ranges as the boundaries between them. Ranges gather in boundaries_ until
 * serialize_block writes them out and clears the list; read_range_values undoes that encoding and
 * rebuilds the ranges.
 */
#include "skarvel-sstable/value.h"

#include "skarvel-common/vint.h"

namespace skarvel::sstable {

void RangeValueWriter::write(ByteRange range) {
  if (boundaries_.empty()) {
    boundaries_.push_back(range.start);
  } else {
    SKARVEL_CHECK(boundaries_.back() == range.start,
                  "assertion failed: `(left == right)`: a block's ranges must follow one another");
  }
  boundaries_.push_back(range.end);
}

void RangeValueWriter::serialize_block(std::vector<uint8_t>& out) {
  Leb128::serialize_into_vec(boundaries_.size(), out);
  uint64_t previous = 0;
  for (const uint64_t b : boundaries_) {
    // Ranges [10, 15) and [15, 40) leave the boundaries 10, 15, 40 and are written as 3, 10, 5,
    // 25.
    Leb128::serialize_into_vec(b - previous, out);
    previous = b;
  }
  boundaries_.clear();
}

Result<void> read_range_values(ByteReader& reader, std::vector<ByteRange>& out) {
  out.clear();
  SKARVEL_ASSIGN_OR_RETURN(const uint64_t count, Leb128::deserialize(reader));
  // Each boundary takes a byte at least: a count past the bytes left is damage.
  if (count > reader.remaining()) return SkarvelError::invalid_data("sstable block: more range boundaries than bytes");
  uint64_t previous = 0;
  for (uint64_t i = 0; i < count; ++i) {
    SKARVEL_ASSIGN_OR_RETURN(const uint64_t delta, Leb128::deserialize(reader));
    const uint64_t boundary = previous + delta;
    // Unsigned addition wraps, so a sum below the previous boundary means overflow.
    if (boundary < previous) return SkarvelError::invalid_data("sstable block: range boundaries overflow");
    // The first boundary only opens a range, so a count of 1 gives none.
    if (i > 0) out.push_back({previous, boundary});
    previous = boundary;
  }
  return {};
}

}  // namespace skarvel::sstable
