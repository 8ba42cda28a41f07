/*
 * Turns a doc store's footer and its blocks into bytes and back. A block passes through
 * compress_block when written and decompress_block when read; both need the compressor, which a
 * reader learns from the footer, so parse comes before any block is decoded. Damaged input read
 * from a file comes back as an error value. No state is kept between calls.
 */
#include "skarvel/src/store/format.h"

#include <lz4.h>

#include <climits>
#include <cstring>

#include <fmt/format.h>

#include "skarvel-common/byte_reader.h"

namespace skarvel {

void DocStoreFooter::serialize(std::vector<uint8_t>& out) const {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(version >> (8 * i)));
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(offset >> (8 * i)));
  out.push_back(static_cast<uint8_t>(compressor));
  // 4 + 8 + 1 bytes precede these, and 15 zeros fill the footer up to the 28 that parse takes from
  // the end of a file.
  out.insert(out.end(), 15, 0);
}

Result<DocStoreFooter> DocStoreFooter::parse(std::span<const uint8_t> tail, size_t file_len) {
  // StoreReader::open passes an empty tail for a file that is too short, relying on this test to
  // build the error from file_len before the tail is touched.
  if (file_len < kSizeInBytes || tail.size() < kSizeInBytes)
    return SkarvelError::unexpected_eof(
        fmt::format("File corrupted. The file is smaller than Footer::SIZE_IN_BYTES (len={}).", file_len));
  ByteReader r(tail.last(kSizeInBytes));
  DocStoreFooter f;
  SKARVEL_ASSIGN_OR_RETURN(f.version, r.read_u32_le());
  SKARVEL_ASSIGN_OR_RETURN(f.offset, r.read_u64_le());
  SKARVEL_ASSIGN_OR_RETURN(const uint8_t id, r.read_u8());
  if (f.version != 1 && f.version != 2)
    return SkarvelError::invalid_data(fmt::format("Invalid doc store version {}", f.version));
  // Tested before the cast, so the enum holds only None or Lz4; decompress_block treats whatever
  // is not None as LZ4.
  if (id > static_cast<uint8_t>(StoreCompressor::Lz4))
    return SkarvelError::invalid_data(fmt::format("unknown compressor id {}", id));
  f.compressor = static_cast<StoreCompressor>(id);
  return f;
}

const char* compressor_name(StoreCompressor c) { return c == StoreCompressor::None ? "none" : "lz4"; }

Result<void> compress_block(StoreCompressor c, std::span<const uint8_t> block, std::vector<uint8_t>& out) {
  SKARVEL_CHECK(block.size() <= kMaxDocStoreBlockBytes, "doc store block within its size limit");
  out.clear();
  if (c == StoreCompressor::None) {
    out.assign(block.begin(), block.end());
    return {};
  }
  // LZ4 takes int lengths. The 64 MiB cap checked above is well under INT_MAX, so the cast keeps
  // the value.
  const int src_len = static_cast<int>(block.size());
  const int bound = LZ4_compressBound(src_len);
  // Room for the worst case behind the 4-byte length; the resize at the end cuts it to what LZ4
  // really produced.
  out.resize(4 + static_cast<size_t>(bound));
  const uint32_t len = static_cast<uint32_t>(block.size());
  std::memcpy(out.data(), &len, 4);
  const int n = LZ4_compress_default(reinterpret_cast<const char*>(block.data()), reinterpret_cast<char*>(out.data() + 4),
                                     src_len, bound);
  if (n <= 0) return SkarvelError::io(IoErrorKind::Other, fmt::format("LZ4 could not compress a block of {} bytes", len));
  out.resize(4 + static_cast<size_t>(n));
  return {};
}

Result<OwnedBytes> decompress_block(StoreCompressor c, std::span<const uint8_t> stored) {
  if (c == StoreCompressor::None) return OwnedBytes(std::vector<uint8_t>(stored.begin(), stored.end()));
  ByteReader r(stored);
  const auto claimed = r.read_u32_le();
  if (!claimed.ok())
    return SkarvelError::invalid_data(
        fmt::format("doc store block of {} bytes is too short for its length prefix, data corruption", stored.size()));
  // Refused before the allocation below: a damaged prefix of four 0xFF bytes would otherwise ask
  // for almost 4 GiB.
  if (*claimed > kMaxDocStoreBlockBytes)
    return SkarvelError::invalid_data(fmt::format(
        "doc store block claims {} bytes uncompressed, more than the {} a block may hold, data corruption", *claimed,
        kMaxDocStoreBlockBytes));
  const std::span<const uint8_t> src = r.rest();
  if (src.size() > static_cast<size_t>(INT_MAX))
    return SkarvelError::invalid_data(
        fmt::format("doc store block of {} compressed bytes is too long to decode, data corruption", src.size()));
  std::vector<uint8_t> out(*claimed);
  const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(src.data()), reinterpret_cast<char*>(out.data()),
                                    static_cast<int>(src.size()), static_cast<int>(out.size()));
  if (n < 0)
    return SkarvelError::invalid_data(
        fmt::format("doc store block is not valid LZ4 data (or decodes past its {} bytes), data corruption", *claimed));
  // LZ4 may succeed and yield less than the buffer holds. With a prefix of 100 and data that
  // decodes to 90 bytes, the last 10 would be zeros that were never stored.
  if (static_cast<uint32_t>(n) != *claimed)
    return SkarvelError::invalid_data("doc store block not completely decompressed, data corruption");
  return OwnedBytes(std::move(out));
}

}  // namespace skarvel
