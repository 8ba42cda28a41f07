// The doc store's file format: blocks of documents compressed one by one,
// a skip index over them, and a 28-byte footer.
//
// A block before compression: the documents' bytes back to back, then one
// u32 start offset per document (from the block's first byte), then u32 n.
// Stored as is (compressor 0) or as u32 uncompressed length + LZ4 block
// (compressor 1). The footer: u32 version (2), u64 offset of the skip index
// (the length of the blocks), u8 compressor id, 15 zero bytes. All integers
// little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "skarvel-common/error.h"
#include "skarvel-common/owned_bytes.h"

namespace skarvel {

// The largest block, before compression, that is written or read: the
// reader allocates a block's claimed length, so it refuses larger claims
// before allocating, and the writer never makes one.
// The footer's compressor id. The index settings' compressor has the same
// values; the store does not depend on the index for them.
enum class StoreCompressor : uint8_t { None = 0, Lz4 = 1 };

inline constexpr size_t kMaxDocStoreBlockBytes = size_t{64} << 20;
// The largest document a block holds: the block less its one start offset
// and its count. A larger one is refused.
inline constexpr size_t kMaxStoredDocBytes = kMaxDocStoreBlockBytes - 8;

struct DocStoreFooter {
  static constexpr size_t kSizeInBytes = 28;
  static constexpr uint32_t kVersion = 2;

  uint32_t version = kVersion;
  uint64_t offset = 0;  // where the skip index starts
  StoreCompressor compressor = StoreCompressor::None;

  void serialize(std::vector<uint8_t>& out) const;
  // The last 28 bytes of a file: UnexpectedEof "File corrupted. The file is
  // smaller than Footer::SIZE_IN_BYTES (len=27)." for a shorter file,
  // InvalidData for a version other than 1 and 2 or an unknown compressor.
  static Result<DocStoreFooter> parse(std::span<const uint8_t> file_tail, size_t file_len);
};

// The name settings give the compressor: "none", "lz4".
const char* compressor_name(StoreCompressor c);

// Appends the stored form of `block` to `out` (cleared first).
// REQUIRES: block.size() <= kMaxDocStoreBlockBytes.
Result<void> compress_block(StoreCompressor c, std::span<const uint8_t> block, std::vector<uint8_t>& out);
// The block's bytes before compression, or InvalidData: an lz4 block shorter
// than its length prefix, claiming more than kMaxDocStoreBlockBytes, that
// does not decode, or that decodes to other than the claimed length.
Result<OwnedBytes> decompress_block(StoreCompressor c, std::span<const uint8_t> stored);

}  // namespace skarvel
