// Blocks of 128 u32 at one bit width (0 to 32) in the 4-lane layout of the
// postings and positions: value i goes to lane i % 4; each lane packs its 32
// values into consecutive 32-bit words, least significant bits first, a value
// that does not fit in a word's rest going on at bit 0 of the next; the block
// is b rows of 16 bytes, row k holding word k of lanes 0, 1, 2 and 3. A block
// of width b takes 16 x b bytes. The SSE2 and scalar twins write and read
// the same bytes; the dispatching calls take SSE2 whenever it is built in
// (always on x86-64).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace skarvel {

inline constexpr size_t kBlockLen = 128;

// The bytes a block of `bit_width` takes.
inline constexpr size_t packed_block_len(uint8_t bit_width) { return 16 * size_t{bit_width}; }

// The significant bits of the largest value (0 when all are 0).
uint8_t block_num_bits(const uint32_t* values, size_t n = kBlockLen);

// Packs 128 values, each below 2^bit_width, into out[0 .. 16 x bit_width).
// REQUIRES: bit_width <= 32; bits above it are dropped.
void pack_block(const uint32_t* in, uint8_t bit_width, uint8_t* out);
// Reads 128 values of `bit_width` from in[0 .. 16 x bit_width).
void unpack_block(const uint8_t* in, uint8_t bit_width, uint32_t* out);
// unpack_block, then add_each added to every value (wrapping u32), in one pass.
void unpack_block_add(const uint8_t* in, uint8_t bit_width, uint32_t* out, uint32_t add_each);
// unpack_block, then prefix_sum_block, in one pass: the deltas never go
// through memory before they are summed.
void unpack_block_prefix_sum(const uint8_t* in, uint8_t bit_width, uint32_t* out, uint32_t base, uint32_t add_each);

// Turns 128 deltas into running sums in place: v[i] = base + sum over k <= i
// of (v[k] + add_each), in wrapping u32 arithmetic.
void prefix_sum_block(uint32_t* values, uint32_t base, uint32_t add_each);
void prefix_sum_block_scalar(uint32_t* values, uint32_t base, uint32_t add_each);

// The twins, for tests and benchmarks.
void pack_block_scalar(const uint32_t* in, uint8_t bit_width, uint8_t* out);
void unpack_block_scalar(const uint8_t* in, uint8_t bit_width, uint32_t* out);
// False when the build has no SSE2; the *_sse2 calls then run the scalar twin.
bool block_packer_has_sse2();
void pack_block_sse2(const uint32_t* in, uint8_t bit_width, uint8_t* out);
void unpack_block_sse2(const uint8_t* in, uint8_t bit_width, uint32_t* out);
void unpack_block_add_scalar(const uint8_t* in, uint8_t bit_width, uint32_t* out, uint32_t add_each);
void unpack_block_add_sse2(const uint8_t* in, uint8_t bit_width, uint32_t* out, uint32_t add_each);
void unpack_block_prefix_sum_scalar(const uint8_t* in, uint8_t bit_width, uint32_t* out, uint32_t base,
                                    uint32_t add_each);
void unpack_block_prefix_sum_sse2(const uint8_t* in, uint8_t bit_width, uint32_t* out, uint32_t base,
                                  uint32_t add_each);

}  // namespace skarvel
