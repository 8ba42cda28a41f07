// Unsigned integers at one fixed bit width (0 to 56, or 64) in one
// little-endian bit string: value i of width w is stream bits
// [i*w, i*w + w), least significant first, where stream bit k is bit k % 8
// of byte k / 8. n values take ceil(n*w / 8) bytes, with no padding; width 0
// takes none and reads as 0. Each user keeps the width in its own header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "skarvel-common/error.h"

namespace skarvel {

// The bits a value needs: 0 for 0, 64 for values from 2^63 on.
uint8_t compute_num_bits(uint64_t max_value);
// The bytes n values of `num_bits` take.
inline uint64_t packed_len(uint64_t num_values, uint8_t num_bits) { return (num_values * num_bits + 7) / 8; }

class BitPacker {
 public:
  // Appends the low `num_bits` bits of `value` (which must fit in them).
  void write(uint64_t value, uint8_t num_bits, std::vector<uint8_t>& out);
  // Writes out the pending bits, at most 8 bytes, and starts afresh.
  void flush(std::vector<uint8_t>& out);

 private:
  uint64_t mini_buffer_ = 0;
  uint32_t mini_buffer_written_ = 0;
};

// Which filter the range scan runs; Auto takes AVX2 when the processor has
// it, decided once per process.
enum class RangeFilter : uint8_t { Auto, Scalar, Avx2 };
// Whether this processor runs the AVX2 filter (tested once, then cached).
bool range_filter_has_avx2();

class BitUnpacker {
 public:
  // REQUIRES: num_bits <= 56 or == 64; the program stops otherwise
  // ("assertion failed: num_bits <= 7 * 8 || num_bits == 64").
  explicit BitUnpacker(uint8_t num_bits);
  // The unpacker of a width read from a file: InvalidData for a width no
  // writer makes.
  static Result<BitUnpacker> open(uint64_t num_bits);

  uint8_t num_bits() const { return num_bits_; }

  // Value `idx` of `data`: one unaligned 8-byte load, a shift and a mask, but
  // in the last 7 bytes of the data, which need no padding. REQUIRES: the
  // value's first byte lies in the data (the program stops otherwise) and
  // idx < 2^56. Readers of file bytes check packed_len against the data
  // before they read.
  uint64_t get(uint64_t idx, std::span<const uint8_t> data) const {
    const uint64_t addr = idx * num_bits_;
    const uint64_t byte = addr >> 3;
    const unsigned shift = static_cast<unsigned>(addr & 7);
    uint64_t word;
    if (byte + 8 <= data.size()) [[likely]] {
      std::memcpy(&word, data.data() + byte, 8);
    } else {
      word = tail_word(byte, data);
    }
    return (word >> shift) & mask_;
  }

  // Replaces `out` with the rows r of [start, end), in increasing order,
  // whose value lies in [low, high]. Reuses `out` as its decode buffer.
  // REQUIRES: the data holds the rows below `end` (the program stops with
  // "Requested index is out of bounds." otherwise).
  void get_ids_for_value_range(uint64_t low, uint64_t high, uint32_t start, uint32_t end,
                               std::span<const uint8_t> data, std::vector<uint32_t>& out,
                               RangeFilter filter = RangeFilter::Auto) const;

 private:
  static uint64_t tail_word(uint64_t byte, std::span<const uint8_t> data);
  uint64_t mask_;
  uint8_t num_bits_;
};

}  // namespace skarvel
