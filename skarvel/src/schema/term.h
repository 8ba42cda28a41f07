// The term of <skarvel/term.h> and the order-preserving value forms its
// bytes are made of.
#pragma once

#include <skarvel/term.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "skarvel/src/schema/schema.h"

namespace skarvel {

// The order-preserving 64-bit forms: i64 (and dates) with the sign bit
// flipped; f64 with the sign bit set when clear, every bit flipped when
// set, so -0.0 sorts just below +0.0.
inline uint64_t i64_to_u64(int64_t v) { return static_cast<uint64_t>(v) ^ (uint64_t{1} << 63); }
inline int64_t u64_to_i64(uint64_t v) { return static_cast<int64_t>(v ^ (uint64_t{1} << 63)); }
uint64_t f64_to_u64(double v);
double u64_to_f64(uint64_t v);

// 8 big-endian bytes, and back; false for bytes not exactly 8 long.
std::array<char, 8> u64_be_bytes(uint64_t v);
bool read_u64_be(std::string_view bytes, uint64_t& out);

}  // namespace skarvel
