// Reads a term's positions stream: n width bytes, n blocks of 128 deltas
// packed at those widths, then a tail of VInt deltas. One block is decoded
// at a time; blocks already passed are dropped from the front (the anchor).
// Damaged streams (widths pointing past the bytes, a tail ending inside a
// VInt) are InvalidData, never a read outside the stream.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "skarvel-bitpacker/block_packer.h"
#include "skarvel-common/error.h"
#include "skarvel-common/owned_bytes.h"

namespace skarvel {

class PositionReader {
 public:
  // Splits a term's positions range: VInt(n), n widths, the packed data and
  // tail. A VInt or width part running past the end is InvalidData.
  static Result<PositionReader> open(OwnedBytes stream);
  PositionReader() = default;

  // Decodes block `block` (0 is the first block the widths still describe):
  // packed below the number of widths, else the tail (VInts until 128 are
  // read or the bytes end).
  Result<void> load_block(uint64_t block);
  // Writes out.size() deltas starting at value `offset` of the term's
  // stream. Offsets may only grow from one call to the next; a smaller one
  // starts again from the front.
  Result<void> read(uint64_t offset, std::span<uint32_t> out);

  // The loaded block: its values and how many are valid.
  // No stream holds more values than this (width-0 blocks take no bytes).
  uint64_t max_values() const { return all_widths_.size() * kBlockLen + all_data_.size(); }
  std::span<const uint32_t> block() const { return {buffer_.data(), valid_}; }
  uint64_t block_offset() const { return block_offset_; }
  uint64_t anchor_offset() const { return anchor_offset_; }

 private:
  PositionReader(OwnedBytes stream, std::span<const uint8_t> widths, std::span<const uint8_t> data)
      : stream_(std::move(stream)), all_widths_(widths), all_data_(data), widths_(widths), data_(data) {}
  // Drops the blocks before `block` from the front. REQUIRES: they are packed.
  Result<void> drop_blocks(uint64_t block);

  OwnedBytes stream_;
  std::span<const uint8_t> all_widths_;
  std::span<const uint8_t> all_data_;
  std::span<const uint8_t> widths_;
  std::span<const uint8_t> data_;
  std::array<uint32_t, kBlockLen> buffer_{};
  size_t valid_ = 0;
  std::optional<uint64_t> loaded_;  // absolute block number in buffer_
  uint64_t block_offset_ = 0;
  uint64_t anchor_offset_ = 0;
};

}  // namespace skarvel
