// The one checked reader of file bytes. Every decoder of bytes that come from
// a file reads them through a ByteReader, which never reads past its end: a
// read that would returns an IoError of kind UnexpectedEof (and decoders
// report values that don't decode as InvalidData), so damaged bytes give an
// error, never an abort or an over-read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "skarvel-common/error.h"

namespace skarvel {

class ByteReader {
 public:
  ByteReader() = default;
  explicit ByteReader(std::span<const uint8_t> bytes) : data_(bytes.data()), len_(bytes.size()) {}

  size_t position() const { return pos_; }
  size_t remaining() const { return len_ - pos_; }
  bool empty() const { return pos_ == len_; }
  // The bytes not read yet.
  std::span<const uint8_t> rest() const { return {data_ + pos_, len_ - pos_}; }

  Result<uint8_t> read_u8() {
    if (pos_ == len_) [[unlikely]] return eof(1);
    return data_[pos_++];
  }
  Result<uint16_t> read_u16_le() { return read_fixed<uint16_t>(); }
  Result<uint32_t> read_u32_le() { return read_fixed<uint32_t>(); }
  Result<uint64_t> read_u64_le() { return read_fixed<uint64_t>(); }
  // An unsigned little-endian integer of `width` bytes, 0 to 8 (0 reads as
  // 0). A width over 8, which damaged bytes may give, is InvalidData.
  Result<uint64_t> read_uint_le(size_t width) {
    if (width > 8) [[unlikely]] return too_wide(width);
    if (remaining() < width) [[unlikely]] return eof(width);
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) v |= static_cast<uint64_t>(data_[pos_ + i]) << (8 * i);
    pos_ += width;
    return v;
  }
  // The next n bytes, which stay in the reader's buffer.
  Result<std::span<const uint8_t>> read_bytes(size_t n) {
    if (remaining() < n) [[unlikely]] return eof(n);
    std::span<const uint8_t> out(data_ + pos_, n);
    pos_ += n;
    return out;
  }
  // Moves past n bytes the caller has looked at through rest().
  // REQUIRES: n <= remaining(); the program stops otherwise.
  void consume(size_t n) {
    SKARVEL_CHECK(n <= remaining(), "ByteReader::consume: n <= remaining()");
    pos_ += n;
  }
  Result<void> skip(size_t n) {
    if (remaining() < n) [[unlikely]] return eof(n);
    pos_ += n;
    return {};
  }

 private:
  template <typename U>
  Result<U> read_fixed() {
    if (remaining() < sizeof(U)) [[unlikely]] return eof(sizeof(U));
    U v;
    std::memcpy(&v, data_ + pos_, sizeof(U));  // little-endian hosts only (x86-64)
    pos_ += sizeof(U);
    return v;
  }
  // "unexpected end of data: 4 bytes wanted at offset 10, 2 left".
  SkarvelError eof(size_t wanted) const;
  static SkarvelError too_wide(size_t width);

  const uint8_t* data_ = nullptr;
  size_t len_ = 0;
  size_t pos_ = 0;
};

}  // namespace skarvel
