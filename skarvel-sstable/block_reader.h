// Reads the blocks of a sorted-string table one after another, from a
// block's length word up to the terminator (a length of 0 or 1) or the end
// of the bytes, decompressing zstd payloads into its own buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "skarvel-common/error.h"
#include "skarvel-common/owned_bytes.h"

namespace skarvel::sstable {

// Decodes the zstd frame `frame` into `out` (replacing it): the size the
// frame declares (ZSTD_getFrameContentSize), or streamed when it declares
// none. InvalidData for a declared or decoded size above kMaxBlockPayload,
// and for zstd's errors, named by ZSTD_getErrorName.
Result<void> decompress_frame(std::span<const uint8_t> frame, std::vector<uint8_t>& out);

// Reads the block at `pos` of `bytes` and moves `pos` past it: true with
// its payload in `payload` (pointing into `bytes`, or into `buffer` when it
// was decompressed there), false at the terminator (then `pos` is the end)
// or the end of the bytes. Errors as BlockReader::read_block's.
Result<bool> read_block_at(std::span<const uint8_t> bytes, size_t& pos, std::vector<uint8_t>& buffer,
                           std::span<const uint8_t>& payload);

class BlockReader {
 public:
  BlockReader() = default;
  explicit BlockReader(OwnedBytes data) : data_(std::move(data)) {}

  // Moves to the next block: true when its payload is ready, false at the
  // terminator or the end of the bytes. UnexpectedEof "failed to read
  // block_len" / "failed to read block content" for bytes that end inside
  // a block; zstd's errors as decompress_frame gives them.
  Result<bool> read_block() { return read_block_at(data_.as_slice(), pos_, buffer_, payload_); }
  // The current block's payload, valid until the next read_block.
  std::span<const uint8_t> payload() const { return payload_; }
  // Bytes of the source not read yet.
  size_t remaining() const { return data_.len() - pos_; }

 private:
  OwnedBytes data_;
  size_t pos_ = 0;
  std::vector<uint8_t> buffer_;
  std::span<const uint8_t> payload_;
};

}  // namespace skarvel::sstable
