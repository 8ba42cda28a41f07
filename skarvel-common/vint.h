// Variable-length unsigned integers of the engine's files. VInt: 7-bit
// groups, least significant first, the high bit set on the LAST byte (0 is
// 0x80); at most 10 bytes. LEB128 (the sorted-string table's): the same
// groups with the high bit set on every byte but the last (0 is 0x00).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "skarvel-common/byte_reader.h"
#include "skarvel-common/error.h"

namespace skarvel {

struct VInt {
  static constexpr size_t kMaxLen = 10;
  // Writes the encoding of `v` at the start of `buf`; returns its length, 1 to 10.
  static size_t serialize_into(uint64_t v, uint8_t (&buf)[kMaxLen]);
  // Appends the encoding of `v`.
  static void serialize_into_vec(uint64_t v, std::vector<uint8_t>& out);
  // The number of bytes `v` encodes to.
  static size_t len(uint64_t v);
  // Reads one value; the reader advances past every byte read. InvalidData
  // "Reach end of buffer while reading VInt" when the bytes end before a
  // last byte, and InvalidData when the value passes 64 bits (an 11th byte,
  // or a 10th byte above 0x81).
  static Result<uint64_t> deserialize(ByteReader& reader);
};

// A 32-bit VInt in bytes the program wrote itself (recorder buffers, doc
// store checkpoints): the value and the bytes it took. Looks at no more than
// 5 bytes; bits of the fifth group above bit 31 are dropped. Bytes with no
// last byte among their first 5 stop the program ("Corrupted data. Invalid
// VInt 32"): never give it bytes read from a file.
std::pair<uint32_t, size_t> read_u32_vint(std::span<const uint8_t> bytes);

struct Leb128 {
  static size_t serialize_into(uint64_t v, uint8_t (&buf)[VInt::kMaxLen]);
  static void serialize_into_vec(uint64_t v, std::vector<uint8_t>& out);
  // InvalidData when the bytes end inside a value or it passes 64 bits.
  static Result<uint64_t> deserialize(ByteReader& reader);
};

}  // namespace skarvel
