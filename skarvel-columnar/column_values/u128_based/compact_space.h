// The compact-space codec of 128-bit values (IP address columns). The
// runs of the 128-bit line that hold no value and whose removal saves bits
// are cut out; what remains, a few kept ranges, is numbered from 1 upward
// in order, and each row stores its value's code bit-packed at the width
// of the largest code (32 bits at most). The value bytes of a column:
//
//   VInt num_vals | u8 codec 1 | codes | footer | u32 footer length
//   footer: 8 zero bytes | VIntU128 min | VIntU128 max | VInt num_vals |
//           u8 num_bits | VInt num_ranges | per range VIntU128 (start -
//           previous end), VIntU128 (end - start)
//
// VIntU128 is the engine's VInt over 128 bits (high bit on the last byte).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "skarvel-bitpacker/bitpacker.h"
#include "skarvel-common/byte_reader.h"
#include "skarvel-common/error.h"
#include "skarvel-common/owned_bytes.h"

namespace skarvel::columnar {

using u128 = unsigned __int128;
inline constexpr u128 kU128Max = ~u128{0};
inline constexpr uint8_t kCompactSpaceCodec = 1;

struct VIntU128 {
  static void serialize_into_vec(u128 v, std::vector<uint8_t>& out);
  // InvalidData "Reach end of buffer while reading VInt" when the bytes end
  // first, InvalidData past 128 bits.
  static Result<u128> deserialize(ByteReader& reader);
};

// One kept range [start, end] and the code of its start.
struct RangeMapping {
  u128 start = 0;
  u128 end = 0;
  uint32_t compact_start = 0;
  bool operator==(const RangeMapping&) const = default;
};

// An inclusive range of values cut out of the space.
struct Gap {
  u128 start = 0;
  u128 end = 0;
};

class CompactSpace {
 public:
  // The complement of `gaps` in [0, 2^128 - 1], numbered from code 1; the
  // single range [0, 0] when nothing is kept. Overlapping gaps stop the
  // program ("overlapping or adjacent ranges detected").
  static CompactSpace from_gaps(std::vector<Gap> gaps);
  // The code of `v`, or none when it lies in no kept range.
  std::optional<uint32_t> to_compact(u128 v) const;
  const std::vector<RangeMapping>& ranges() const { return ranges_; }

 private:
  std::vector<RangeMapping> ranges_;
};

// The space for the distinct values `sorted` (increasing) of a column of
// `num_vals` rows: gaps are cut when the bits they save on every row pass
// 36 bits a gap. Codes past 32 bits stop the program.
CompactSpace choose_gaps(std::span<const u128> sorted, uint32_t num_vals);

// Appends the value bytes of a column whose value rows are `values`, in
// row order. InvalidData "Could not convert value to compact_space. This
// is a bug." for a value the space misses, which cannot happen.
Result<void> write_compact_space_values(std::span<const u128> values, std::vector<uint8_t>& out);

// A range as read back: [first, last] with the code of first.
struct CompactRange {
  u128 first = 0;
  u128 last = 0;
  uint32_t compact_start = 0;
};

// The reader of the codec's bytes (what follows the codec byte). Opening
// checks the footer, the ranges (increasing, apart, their codes within 32
// bits), the code area's length and every stored code; reads of rows are
// then unchecked. Immutable and shared between threads.
class CompactSpaceReader {
 public:
  static Result<std::shared_ptr<const CompactSpaceReader>> open(OwnedBytes bytes);

  uint32_t row_count() const { return row_count_; }
  u128 min_val() const { return min_val_; }
  u128 max_val() const { return max_val_; }
  const std::vector<CompactRange>& ranges() const { return ranges_; }
  uint8_t num_bits() const { return unpacker_.num_bits(); }

  // The code of `row`. REQUIRES: row < row_count().
  uint32_t get_code(uint32_t row) const { return static_cast<uint32_t>(unpacker_.get(row, codes_)); }
  u128 get_val(uint32_t row) const { return decode(get_code(row)); }
  // out[i] = get_val(rows[i]).
  void get_batch(std::span<const uint32_t> rows, std::span<u128> out) const;
  void get_run(uint32_t first, std::span<u128> out) const;
  std::vector<u128> iter_vals() const;
  // The value of a code of the column. REQUIRES: 1 <= code <= the last code.
  u128 decode(uint32_t code) const;

  // Where `v` lies: its code, or, in a gap, the number of ranges wholly below it.
  struct Position {
    bool in_range = false;
    uint32_t code = 0;        // in_range
    size_t ranges_below = 0;  // in a gap
  };
  Position to_compact(u128 v) const;

  // Replaces `out` with the rows of [start, min(end, row_count)) whose
  // value lies in [low, high], ascending.
  void rows_in_value_range(u128 low, u128 high, uint32_t start, uint32_t end, std::vector<uint32_t>& out) const;
  // The same between two codes (as the column's 64-bit view sees them).
  void rows_in_code_range(uint64_t low, uint64_t high, uint32_t start, uint32_t end,
                          std::vector<uint32_t>& out) const;

 private:
  explicit CompactSpaceReader(OwnedBytes bytes, BitUnpacker unpacker)
      : bytes_(std::move(bytes)), unpacker_(unpacker) {}
  uint32_t last_code() const;

  OwnedBytes bytes_;
  std::span<const uint8_t> codes_;
  BitUnpacker unpacker_;
  u128 min_val_ = 0;
  u128 max_val_ = 0;
  uint32_t row_count_ = 0;
  std::vector<CompactRange> ranges_;
};

// Opens a column's value bytes (between its index and its trailing u32):
// skips the VInt, checks the codec byte (UnexpectedEof "failed to fill
// whole buffer" when missing, InvalidData "Unknown code `{code}.`" for
// another than 1) and opens the codec on the rest.
Result<std::shared_ptr<const CompactSpaceReader>> open_u128_values(OwnedBytes value_bytes);

}  // namespace skarvel::columnar
