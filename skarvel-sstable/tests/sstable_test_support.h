// Tables built and read back in memory, for the sorted-string table's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "skarvel-common/file_slice.h"
#include "skarvel-fst/raw/build.h"
#include "skarvel-sstable/dictionary.h"
#include "skarvel-sstable/writer.h"

namespace skarvel::sstable::test {

using Bytes = std::vector<uint8_t>;

inline Bytes build(const std::vector<std::string>& keys) {
  VecSink sink;
  SSTableWriter w(sink, ValueKind::kVoid);
  for (const std::string& k : keys) EXPECT_TRUE(w.insert(k).ok());
  EXPECT_TRUE(w.finish().ok());
  return std::move(sink.bytes);
}

inline Bytes build_ranges(const std::vector<std::pair<std::string, ByteRange>>& entries) {
  VecSink sink;
  SSTableWriter w(sink, ValueKind::kRange);
  for (const auto& [k, r] : entries) EXPECT_TRUE(w.insert(k, r).ok());
  EXPECT_TRUE(w.finish().ok());
  return std::move(sink.bytes);
}

inline Result<Dictionary> open(const Bytes& bytes, ValueKind kind = ValueKind::kVoid) {
  return Dictionary::open(FileSlice(OwnedBytes(bytes)), kind);
}

inline Dictionary open_ok(const Bytes& bytes, ValueKind kind = ValueKind::kVoid) {
  auto d = open(bytes, kind);
  if (!d.ok()) ADD_FAILURE() << d.error().to_string();
  return std::move(d).value();
}

// Every key of a stream, with its ordinal.
inline std::vector<std::pair<std::string, uint64_t>> drain(Result<Streamer> s) {
  std::vector<std::pair<std::string, uint64_t>> out;
  if (!s.ok()) {
    ADD_FAILURE() << s.error().to_string();
    return out;
  }
  while (true) {
    auto more = s->advance();
    if (!more.ok()) {
      ADD_FAILURE() << more.error().to_string();
      break;
    }
    if (!*more) break;
    out.emplace_back(std::string(s->key()), s->term_ord());
  }
  return out;
}

inline uint64_t u64_at(const Bytes& b, size_t at) {
  uint64_t v;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}
inline uint32_t u32_at(const Bytes& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
inline void put_u64(Bytes& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void put_u32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void set_u64(Bytes& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A version-3 table of hand-made blocks (each a length word, a compression
// byte and a payload) with the single-block index.
inline Bytes single_index_table(const Bytes& blocks, uint64_t num_keys) {
  Bytes t = blocks;
  put_u32(t, 0);
  const uint64_t index_offset = t.size();
  put_u64(t, 0);
  put_u64(t, index_offset);
  put_u64(t, num_keys);
  put_u32(t, 3);
  return t;
}

// One block of `keys` (delta-coded, no values), compressed or not as the writer chooses.
inline Bytes block_of(const std::vector<std::string>& keys) {
  Bytes content;
  std::string previous;
  for (const std::string& k : keys) {
    append_key(previous, k, content);
    previous = k;
  }
  VecSink sink;
  EXPECT_TRUE(write_block(content, sink).ok());
  return std::move(sink.bytes);
}

// Keys of `len` bytes each that make one block apiece: a 2-byte rank, then filler.
inline std::vector<std::string> one_block_keys(size_t count, size_t len = 4001) {
  std::vector<std::string> keys;
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i < count; ++i) {
    std::string k;
    k.push_back(static_cast<char>(i >> 8));
    k.push_back(static_cast<char>(i));
    while (k.size() < len) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      k.push_back(static_cast<char>(x));
    }
    keys.push_back(std::move(k));
  }
  return keys;
}

}  // namespace skarvel::sstable::test
