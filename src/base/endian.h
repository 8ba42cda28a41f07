// Fixed-width integers as bytes. Little-endian: the encoded records and the
// files beside the database (checkpoint, headers, deletion filter) and the
// derived tables that store them so; the relay runs on x86-64, where that is
// native order. Big-endian: the tables' keys and values, which LMDB compares
// byte by byte, so that they sort by number.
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

// 128-bit values, little-endian: the ranking tables' amounts.
inline unsigned __int128 load_u128le(const void* p) {
  const auto* b = static_cast<const char*>(p);
  return (static_cast<unsigned __int128>(load_le(b + 8, 8)) << 64) | load_le(b, 8);
}
inline void store_u128le(void* p, unsigned __int128 v) {
  auto* b = static_cast<char*>(p);
  store_le(b, static_cast<uint64_t>(v), 8);
  store_le(b + 8, static_cast<uint64_t>(v >> 64), 8);
}
inline void append_u128le(std::string& out, unsigned __int128 v) {
  append_le(out, static_cast<uint64_t>(v), 8);
  append_le(out, static_cast<uint64_t>(v >> 64), 8);
}

// The n bytes (n at most 8) at p, big-endian.
inline uint64_t load_be(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | b[i];
  return v;
}
inline uint16_t load_u16be(const void* p) { return static_cast<uint16_t>(load_be(p, 2)); }
inline uint32_t load_u32be(const void* p) { return static_cast<uint32_t>(load_be(p, 4)); }
inline uint64_t load_u64be(const void* p) { return load_be(p, 8); }

// The n low bytes of v (n at most 8), big-endian.
inline void append_be(std::string& out, uint64_t v, size_t n) {
  for (size_t i = n; i-- > 0;) out.push_back(static_cast<char>(v >> (8 * i)));
}
inline void append_u16be(std::string& out, uint16_t v) { append_be(out, v, 2); }
inline void append_u32be(std::string& out, uint32_t v) { append_be(out, v, 4); }
inline void append_u64be(std::string& out, uint64_t v) { append_be(out, v, 8); }

}  // namespace kavro
