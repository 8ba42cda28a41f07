/*
 * Packs and unpacks blocks of 128 32-bit integers at one width, as four interleaved lanes, and can
 * add a constant or take running sums while decoding. The plain entry points forward to the SSE2
 * functions, which check the width and call a template instance from a table indexed by it; in a
 * build without SSE2 they run the scalar code instead. The SSE2 decodes share one row reader and
 * differ in what they do with each vector. Nothing is kept between calls, and the width isn't
 * stored in the block, so the caller must remember it.
 */
#include "skarvel-bitpacker/block_packer.h"

#include <array>
#include <cstring>
#include <utility>

#include "skarvel-common/error.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace skarvel {

namespace {

constexpr size_t kLanes = 4;
constexpr size_t kPerLane = kBlockLen / kLanes;

// Width 32 has its own case because shifting a 32-bit integer by 32 is undefined in C++; width 0
// gives the mask 0.
inline uint32_t mask_of(uint32_t b) { return b >= 32 ? 0xFFFFFFFFu : (uint32_t{1} << b) - 1; }

// A row is 16 bytes and a lane's word 4, so row 2, lane 3 starts at byte 44. Going through memcpy
// lets the buffer have any alignment.
inline void store_word(uint8_t* out, size_t row, size_t lane, uint32_t w) {
  std::memcpy(out + 16 * row + 4 * lane, &w, 4);
}
inline uint32_t load_word(const uint8_t* in, size_t row, size_t lane) {
  uint32_t w;
  std::memcpy(&w, in + 16 * row + 4 * lane, 4);
  return w;
}

#if defined(__SSE2__)
// One template per width, so the shifts are constants once unrolled.
template <uint32_t B>
void pack_sse2(const uint32_t* in, uint8_t* out) {
  if constexpr (B == 0) {
    return;
  } else {
    const __m128i mask = _mm_set1_epi32(static_cast<int>(mask_of(B)));
    __m128i acc = _mm_setzero_si128();
    uint32_t filled = 0;
    auto* o = reinterpret_cast<__m128i*>(out);
    // Unrolled, every shift and branch below is a constant.
#pragma GCC unroll 32
    for (size_t j = 0; j < kPerLane; ++j) {
      const __m128i v = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * j)), mask);
      acc = _mm_or_si128(acc, _mm_sll_epi32(v, _mm_cvtsi32_si128(static_cast<int>(filled))));
      filled += B;
      // Once the lanes' words are full they are stored, and the bits of v that were shifted out at
      // the top start the next words. At width 7 the fifth vector goes in at bit 28, making 35
      // bits: 3 are left over, and v >> 4 keeps just those. The 32 values of a lane fill exactly B
      // words, so nothing is pending after the loop.
      if (filled >= 32) {
        _mm_storeu_si128(o++, acc);
        filled -= 32;
        acc = filled != 0 ? _mm_srl_epi32(v, _mm_cvtsi32_si128(static_cast<int>(B - filled))) : _mm_setzero_si128();
      }
    }
  }
}

// Reads the 32 vectors of a block of width B in order, handing vector j
// (values 4j .. 4j + 3) to emit(j, v) as it is formed, so that what follows
// the unpack runs on registers rather than on a second pass over memory.
template <uint32_t B, typename Emit>
inline void unpack_rows_sse2(const uint8_t* in, Emit&& emit) {
  if constexpr (B == 0) {
#pragma GCC unroll 32
    // No bytes are read at width 0, but emit still runs for each vector, so an added constant or a
    // running sum is applied to the zeros.
    for (size_t j = 0; j < kPerLane; ++j) emit(j, _mm_setzero_si128());
  } else {
    const __m128i mask = _mm_set1_epi32(static_cast<int>(mask_of(B)));
    const auto* p = reinterpret_cast<const __m128i*>(in);
    __m128i acc = _mm_loadu_si128(p++);
    uint32_t consumed = 0;
#pragma GCC unroll 32
    for (size_t j = 0; j < kPerLane; ++j) {
      __m128i v = _mm_srl_epi32(acc, _mm_cvtsi32_si128(static_cast<int>(consumed)));
      consumed += B;
      // The value runs on into the next word. At width 7 vector 4 starts at bit 28: 4 bits come
      // from the old word, consumed becomes 35 - 32 = 3, and the new word moves left by 7 - 3 = 4
      // to supply the upper 3 bits. The mask below clears what lies above them.
      if (consumed > 32) {
        acc = _mm_loadu_si128(p++);
        consumed -= 32;
        v = _mm_or_si128(v, _mm_sll_epi32(acc, _mm_cvtsi32_si128(static_cast<int>(B - consumed))));
      } else if (consumed == 32) {
        // The last vector ends exactly on a word boundary, and loading another row there would
        // read 16 bytes past the block.
        if (j + 1 < kPerLane) acc = _mm_loadu_si128(p++);
        consumed = 0;
      }
      emit(j, _mm_and_si128(v, mask));
    }
  }
}

inline void store_vec(uint32_t* out, size_t j, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * j), v);
}

template <uint32_t B>
void unpack_sse2(const uint8_t* in, uint32_t* out) {
  unpack_rows_sse2<B>(in, [out](size_t j, __m128i v) { store_vec(out, j, v); });
}

template <uint32_t B>
void unpack_add_sse2(const uint8_t* in, uint32_t* out, uint32_t add_each) {
  const __m128i inc = _mm_set1_epi32(static_cast<int>(add_each));
  unpack_rows_sse2<B>(in, [out, inc](size_t j, __m128i v) { store_vec(out, j, _mm_add_epi32(v, inc)); });
}

// The running sum of each vector is two shifted adds on its own; only the
// carry, the sum of everything before, chains from vector to vector, and it
// takes one add a vector (the broadcast of the vector's own total is off
// the chain).
template <uint32_t B>
void unpack_prefix_sum_sse2(const uint8_t* in, uint32_t* out, uint32_t base, uint32_t add_each) {
  const __m128i inc = _mm_set1_epi32(static_cast<int>(add_each));
  __m128i carry = _mm_set1_epi32(static_cast<int>(base));
  // The carry is captured by reference because it must last from one emit to the next, which makes
  // the ascending order of j essential.
  unpack_rows_sse2<B>(in, [out, inc, &carry](size_t j, __m128i v) {
    // add_each goes in before the sums, so it counts once per value. With lanes a, b, c, d the
    // first shifted add gives a, a+b, b+c, c+d and the second a, a+b, a+b+c, a+b+c+d.
    v = _mm_add_epi32(v, inc);
    v = _mm_add_epi32(v, _mm_slli_si128(v, 4));
    v = _mm_add_epi32(v, _mm_slli_si128(v, 8));
    store_vec(out, j, _mm_add_epi32(v, carry));
    // 0xFF copies lane 3, the vector's total without the carry, into all four lanes.
    carry = _mm_add_epi32(carry, _mm_shuffle_epi32(v, 0xFF));
  });
}

using PackFn = void (*)(const uint32_t*, uint8_t*);
using UnpackFn = void (*)(const uint8_t*, uint32_t*);
using UnpackAddFn = void (*)(const uint8_t*, uint32_t*, uint32_t);
using UnpackPrefixSumFn = void (*)(const uint8_t*, uint32_t*, uint32_t, uint32_t);

template <size_t... I>
constexpr std::array<PackFn, sizeof...(I)> pack_table(std::index_sequence<I...>) {
  return {&pack_sse2<static_cast<uint32_t>(I)>...};
}
template <size_t... I>
constexpr std::array<UnpackFn, sizeof...(I)> unpack_table(std::index_sequence<I...>) {
  return {&unpack_sse2<static_cast<uint32_t>(I)>...};
}
template <size_t... I>
constexpr std::array<UnpackAddFn, sizeof...(I)> unpack_add_table(std::index_sequence<I...>) {
  return {&unpack_add_sse2<static_cast<uint32_t>(I)>...};
}
template <size_t... I>
constexpr std::array<UnpackPrefixSumFn, sizeof...(I)> unpack_prefix_sum_table(std::index_sequence<I...>) {
  return {&unpack_prefix_sum_sse2<static_cast<uint32_t>(I)>...};
}
// Entry b handles width b, so each table needs 33 entries for widths 0 to 32. The callers check
// the width before they index.
constexpr auto kPack = pack_table(std::make_index_sequence<33>());
constexpr auto kUnpack = unpack_table(std::make_index_sequence<33>());
constexpr auto kUnpackAdd = unpack_add_table(std::make_index_sequence<33>());
constexpr auto kUnpackPrefixSum = unpack_prefix_sum_table(std::make_index_sequence<33>());
#endif

}  // namespace

// The OR of the values has the same highest set bit as the largest of them: 5 | 8 = 13 needs 4
// bits, as 8 does. Zero is handled apart because __builtin_clz(0) is undefined; n = 0 ends there
// too.
uint8_t block_num_bits(const uint32_t* values, size_t n) {
  uint32_t all = 0;
  for (size_t i = 0; i < n; ++i) all |= values[i];
  return all == 0 ? 0 : static_cast<uint8_t>(32 - __builtin_clz(all));
}

void pack_block_scalar(const uint32_t* in, uint8_t bit_width, uint8_t* out) {
  SKARVEL_CHECK(bit_width <= 32, "pack_block: bit_width <= 32");
  const uint32_t mask = mask_of(bit_width);
  for (size_t lane = 0; lane < kLanes; ++lane) {
    uint64_t acc = 0;
    uint32_t filled = 0;
    size_t row = 0;
    for (size_t j = 0; j < kPerLane; ++j) {
      // The accumulator can't overflow: at most 31 bits are pending when a value of up to 32 bits
      // is added.
      acc |= static_cast<uint64_t>(in[4 * j + lane] & mask) << filled;
      filled += bit_width;
      if (filled >= 32) {
        store_word(out, row++, lane, static_cast<uint32_t>(acc));
        acc >>= 32;
        filled -= 32;
      }
    }
  }
}

void unpack_block_scalar(const uint8_t* in, uint8_t bit_width, uint32_t* out) {
  SKARVEL_CHECK(bit_width <= 32, "unpack_block: bit_width <= 32");
  const uint32_t mask = mask_of(bit_width);
  for (size_t lane = 0; lane < kLanes; ++lane) {
    uint64_t acc = 0;
    uint32_t have = 0;
    size_t row = 0;
    for (size_t j = 0; j < kPerLane; ++j) {
      // A word is loaded only when the bits at hand don't cover the next value, so exactly
      // bit_width rows are read, and none at width 0.
      if (have < bit_width) {
        acc |= static_cast<uint64_t>(load_word(in, row++, lane)) << have;
        have += 32;
      }
      out[4 * j + lane] = static_cast<uint32_t>(acc) & mask;
      acc >>= bit_width;
      have -= bit_width;
    }
  }
}

bool block_packer_has_sse2() {
#if defined(__SSE2__)
  return true;
#else
  return false;
#endif
}

void pack_block_sse2(const uint32_t* in, uint8_t bit_width, uint8_t* out) {
#if defined(__SSE2__)
  SKARVEL_CHECK(bit_width <= 32, "pack_block: bit_width <= 32");
  kPack[bit_width](in, out);
#else
  pack_block_scalar(in, bit_width, out);
#endif
}

void unpack_block_sse2(const uint8_t* in, uint8_t bit_width, uint32_t* out) {
#if defined(__SSE2__)
  SKARVEL_CHECK(bit_width <= 32, "unpack_block: bit_width <= 32");
  kUnpack[bit_width](in, out);
#else
  unpack_block_scalar(in, bit_width, out);
#endif
}

void prefix_sum_block_scalar(uint32_t* values, uint32_t base, uint32_t add_each) {
  uint32_t acc = base;
  for (size_t i = 0; i < kBlockLen; ++i) {
    // Unsigned overflow wraps, so base UINT32_MAX with add_each 1 turns a first delta of 0 into 0.
    acc += values[i] + add_each;
    values[i] = acc;
  }
}

void prefix_sum_block(uint32_t* values, uint32_t base, uint32_t add_each) {
#if defined(__SSE2__)
  // As in the fused unpack: each vector's own prefix in two shifted adds,
  // then the carry of everything before it on top.
  const __m128i inc = _mm_set1_epi32(static_cast<int>(add_each));
  __m128i carry = _mm_set1_epi32(static_cast<int>(base));
  for (size_t j = 0; j < kPerLane; ++j) {
    // Each vector is read whole before its place is overwritten, which is what lets this work in
    // place.
    __m128i v = _mm_add_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(values + 4 * j)), inc);
    v = _mm_add_epi32(v, _mm_slli_si128(v, 4));
    v = _mm_add_epi32(v, _mm_slli_si128(v, 8));
    store_vec(values, j, _mm_add_epi32(v, carry));
    carry = _mm_add_epi32(carry, _mm_shuffle_epi32(v, 0xFF));
  }
#else
  prefix_sum_block_scalar(values, base, add_each);
#endif
}

void unpack_block_add_scalar(const uint8_t* in, uint8_t bit_width, uint32_t* out, uint32_t add_each) {
  unpack_block_scalar(in, bit_width, out);
  for (size_t i = 0; i < kBlockLen; ++i) out[i] += add_each;
}

void unpack_block_add_sse2(const uint8_t* in, uint8_t bit_width, uint32_t* out, uint32_t add_each) {
#if defined(__SSE2__)
  SKARVEL_CHECK(bit_width <= 32, "unpack_block: bit_width <= 32");
  kUnpackAdd[bit_width](in, out, add_each);
#else
  unpack_block_add_scalar(in, bit_width, out, add_each);
#endif
}

void unpack_block_prefix_sum_scalar(const uint8_t* in, uint8_t bit_width, uint32_t* out, uint32_t base,
                                    uint32_t add_each) {
  unpack_block_scalar(in, bit_width, out);
  prefix_sum_block_scalar(out, base, add_each);
}

void unpack_block_prefix_sum_sse2(const uint8_t* in, uint8_t bit_width, uint32_t* out, uint32_t base,
                                  uint32_t add_each) {
#if defined(__SSE2__)
  SKARVEL_CHECK(bit_width <= 32, "unpack_block: bit_width <= 32");
  kUnpackPrefixSum[bit_width](in, out, base, add_each);
#else
  unpack_block_prefix_sum_scalar(in, bit_width, out, base, add_each);
#endif
}

void pack_block(const uint32_t* in, uint8_t bit_width, uint8_t* out) { pack_block_sse2(in, bit_width, out); }
void unpack_block(const uint8_t* in, uint8_t bit_width, uint32_t* out) { unpack_block_sse2(in, bit_width, out); }
void unpack_block_add(const uint8_t* in, uint8_t bit_width, uint32_t* out, uint32_t add_each) {
  unpack_block_add_sse2(in, bit_width, out, add_each);
}
void unpack_block_prefix_sum(const uint8_t* in, uint8_t bit_width, uint32_t* out, uint32_t base, uint32_t add_each) {
  unpack_block_prefix_sum_sse2(in, bit_width, out, base, add_each);
}

}  // namespace skarvel
