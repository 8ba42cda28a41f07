/*
 * Encodes and decodes integers as 7-bit groups, lowest first, in two formats that differ in which
 * byte carries the high bit. VInt marks the last byte, so its writer asks len() beforehand; Leb128
 * marks the bytes before the last and can decide as it goes. Both deserialize() functions report
 * bad bytes as errors and leave the reader past the bytes they refused.
 */
#include "skarvel-common/vint.h"

#include <bit>

namespace skarvel {

size_t VInt::len(uint64_t v) {
  // One byte per started 7-bit group, and one for 0.
  const int bits = 64 - std::countl_zero(v | 1);
  // Rounds up: the 9 bits of 300 give 15 / 7 = 2, and 64 bits give 70 / 7 = 10. Without the `v |
  // 1` above, 0 would have a length of 0.
  return static_cast<size_t>((bits + 6) / 7);
}

size_t VInt::serialize_into(uint64_t v, uint8_t (&buf)[kMaxLen]) {
  const size_t n = len(v);
  for (size_t i = 0; i + 1 < n; ++i) {
    buf[i] = static_cast<uint8_t>(v & 0x7F);
    v >>= 7;
  }
  // At most 7 bits are left after n - 1 shifts, so the mark overwrites nothing.
  buf[n - 1] = static_cast<uint8_t>(v | 0x80);
  return n;
}

void VInt::serialize_into_vec(uint64_t v, std::vector<uint8_t>& out) {
  uint8_t buf[kMaxLen];
  const size_t n = serialize_into(v, buf);
  out.insert(out.end(), buf, buf + n);
}

Result<uint64_t> VInt::deserialize(ByteReader& reader) {
  // Straight from the reader's bytes, within the at most 10 it holds.
  const std::span<const uint8_t> rest = reader.rest();
  const size_t n = rest.size() < kMaxLen ? rest.size() : kMaxLen;
  uint64_t result = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = rest[i];
    // The tenth group holds bit 63 alone: anything above would be shifted out.
    if (i == kMaxLen - 1 && (b & 0x7E) != 0) {
      reader.consume(i + 1);
      return SkarvelError::invalid_data("VInt overflows 64 bits");
    }
    result |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if (b & 0x80) {
      reader.consume(i + 1);
      return result;
    }
  }
  reader.consume(n);
  if (n == kMaxLen) return SkarvelError::invalid_data("VInt longer than 10 bytes");
  return SkarvelError::invalid_data("Reach end of buffer while reading VInt");
}

std::pair<uint32_t, size_t> read_u32_vint(std::span<const uint8_t> bytes) {
  uint32_t result = 0;
  const size_t n = bytes.size() < 5 ? bytes.size() : 5;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = bytes[i];
    // The fifth group is shifted by 28 and can reach bit 34, so the shift is done in 64 bits
    // before narrowing.
    result |= static_cast<uint32_t>(static_cast<uint64_t>(b & 0x7F) << (7 * i));
    if (b & 0x80) return {result, i + 1};
  }
  invariant_failed("Corrupted data. Invalid VInt 32");
}

size_t Leb128::serialize_into(uint64_t v, uint8_t (&buf)[VInt::kMaxLen]) {
  size_t n = 0;
  while (v >= 0x80) {
    buf[n++] = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  buf[n++] = static_cast<uint8_t>(v);
  return n;
}

void Leb128::serialize_into_vec(uint64_t v, std::vector<uint8_t>& out) {
  uint8_t buf[VInt::kMaxLen];
  const size_t n = serialize_into(v, buf);
  out.insert(out.end(), buf, buf + n);
}

Result<uint64_t> Leb128::deserialize(ByteReader& reader) {
  uint64_t result = 0;
  for (unsigned i = 0; i < VInt::kMaxLen; ++i) {
    if (reader.empty()) return SkarvelError::invalid_data("Reach end of buffer while reading LEB128");
    const uint8_t b = *reader.read_u8();
    // The mask includes the high bit, so a tenth byte can only be 0 or 1.
    if (i == VInt::kMaxLen - 1 && (b & 0xFE) != 0) return SkarvelError::invalid_data("LEB128 overflows 64 bits");
    result |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) return result;
  }
  return SkarvelError::invalid_data("LEB128 longer than 10 bytes");
}

}  // namespace skarvel
