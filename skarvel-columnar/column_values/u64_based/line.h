// A line over the rows of a block: slope a signed 32.32 fixed-point number in
// two's complement, value at x = intercept + ((x * slope) mod 2^64 >> 32,
// arithmetic), mod 2^64. Serialised as VInt slope, then VInt intercept.
#pragma once

#include <bit>
#include <cstdint>
#include <span>
#include <vector>

#include "skarvel-common/byte_reader.h"
#include "skarvel-common/error.h"

namespace skarvel::columnar {

struct Line {
  uint64_t slope = 0;
  uint64_t intercept = 0;

  uint64_t at(uint32_t x) const {
    return intercept + static_cast<uint64_t>(static_cast<int64_t>(uint64_t{x} * slope) >> 32);
  }
  // The line through the first and last value whose residuals y_i - at(i)
  // are all non-negative and the smallest of them 0 (0, 0 for one value).
  // REQUIRES: 1 to 512 values.
  static Line fit(std::span<const uint64_t> ys);
  // The same line, and the residuals against it into `residuals` (of the
  // same length); returns the largest.
  static uint64_t fit(std::span<const uint64_t> ys, Line& line, std::span<uint64_t> residuals);

  void serialize(std::vector<uint8_t>& out) const;
  size_t serialized_len() const;
  static Result<Line> deserialize(ByteReader& reader);
  bool operator==(const Line&) const = default;
};

// The width residuals and amplitudes are packed at: the significant bits
// below 2^56, and 64 from there (the reader's one 8-byte load holds no
// width from 57 to 63).
inline uint8_t packed_bit_width(uint64_t x) {
  const int bits = 64 - std::countl_zero(x);
  return static_cast<uint8_t>(bits > 56 ? 64 : bits);
}

}  // namespace skarvel::columnar
