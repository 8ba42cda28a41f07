// Little-endian integers: the encoded records and the files beside the
// database (checkpoint, headers, deletion filter) and the derived tables
// that store them so. The relay runs on x86-64, where that is native order.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace kavro {

static_assert(std::endian::native == std::endian::little, "little-endian layouts are read in native order");

// The n low bytes (n at most 8) at p.
inline uint64_t load_le(const void* p, size_t n) {
  uint64_t v = 0;
  std::memcpy(&v, p, n);
  return v;
}
inline uint32_t load_u32le(const void* p) { return static_cast<uint32_t>(load_le(p, 4)); }
inline uint64_t load_u64le(const void* p) { return load_le(p, 8); }

// The n low bytes of v (n at most 8) at p.
inline void store_le(void* p, uint64_t v, size_t n) { std::memcpy(p, &v, n); }

inline void append_le(std::string& out, uint64_t v, size_t n) {
  char b[8];
  store_le(b, v, n);
  out.append(b, n);
}

}  // namespace kavro
