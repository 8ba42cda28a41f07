/*
 * Serves reads of a positions stream through a window on its width bytes and data. open splits the
 * stream once; read finds the block holding an offset, drops the packed blocks in front of it, has
 * load_block decode it into the buffer and copies from there. Block numbers passed to drop_blocks
 * and load_block count from the anchor, while loaded_ counts from the start of the stream, so it
 * keeps its meaning when the anchor moves.
 */
#include "skarvel/src/positions/position_reader.h"

#include <algorithm>

#include <fmt/format.h>

#include "skarvel-common/byte_reader.h"
#include "skarvel-common/vint.h"

namespace skarvel {

Result<PositionReader> PositionReader::open(OwnedBytes stream) {
  ByteReader r(stream.as_slice());
  SKARVEL_ASSIGN_OR_RETURN(const uint64_t n, VInt::deserialize(r));
  // A width takes one byte, so n must fit before first(n) and subspan(n), which are undefined past
  // the end.
  if (n > r.remaining()) {
    return SkarvelError::invalid_data(fmt::format("positions: {} block widths past the {} bytes", n, r.remaining()));
  }
  const auto widths = r.rest().first(n);
  const auto data = r.rest().subspan(n);
  return PositionReader(std::move(stream), widths, data);
}

Result<void> PositionReader::drop_blocks(uint64_t block) {
  size_t bytes = 0;
  for (uint64_t i = 0; i < block; ++i) {
    if (widths_[i] > 32) return SkarvelError::invalid_data(fmt::format("positions: block width {}", widths_[i]));
    bytes += packed_block_len(widths_[i]);
  }
  // Checked before the members change, so a failure leaves the window as it was.
  if (bytes > data_.size()) return SkarvelError::invalid_data("positions: block widths point past the data");
  widths_ = widths_.subspan(block);
  data_ = data_.subspan(bytes);
  anchor_offset_ += block * kBlockLen;
  return {};
}

Result<void> PositionReader::load_block(uint64_t block) {
  size_t offset = 0;
  // For the tail the sum covers all remaining packed blocks and ends where the VInts begin.
  const uint64_t packed = std::min<uint64_t>(block, widths_.size());
  for (uint64_t i = 0; i < packed; ++i) {
    if (widths_[i] > 32) return SkarvelError::invalid_data(fmt::format("positions: block width {}", widths_[i]));
    offset += packed_block_len(widths_[i]);
  }
  if (offset > data_.size()) return SkarvelError::invalid_data("positions: block widths point past the data");
  block_offset_ = anchor_offset_ + block * kBlockLen;
  loaded_ = block_offset_ / kBlockLen;
  if (block < widths_.size()) {
    const uint8_t w = widths_[block];
    if (w > 32) return SkarvelError::invalid_data(fmt::format("positions: block width {}", w));
    if (data_.size() - offset < packed_block_len(w)) {
      loaded_.reset();
      return SkarvelError::invalid_data("positions: a packed block runs past the data");
    }
    unpack_block(data_.data() + offset, w, buffer_.data());
    valid_ = kBlockLen;
    return {};
  }
  if (block > widths_.size()) {
    // Past the tail: nothing there.
    valid_ = 0;
    return {};
  }
  ByteReader r(data_.subspan(offset));
  valid_ = 0;
  while (valid_ < kBlockLen && !r.empty()) {
    auto v = VInt::deserialize(r);
    if (!v.ok() || *v > UINT32_MAX) {
      loaded_.reset();
      valid_ = 0;
      return SkarvelError::invalid_data("positions: the tail ends inside a VInt");
    }
    buffer_[valid_++] = static_cast<uint32_t>(*v);
  }
  return {};
}

Result<void> PositionReader::read(uint64_t offset, std::span<uint32_t> out) {
  // The bytes before the anchor have left the window, so going back there rebuilds the reader from
  // the full spans.
  if (offset < anchor_offset_) *this = PositionReader(stream_, all_widths_, all_data_);
  size_t done = 0;
  while (done < out.size()) {
    const uint64_t at = offset + done;
    const uint64_t abs_block = at / kBlockLen;
    if (!loaded_ || *loaded_ != abs_block) {
      // Blocks wholly before this one will not be read again.
      const uint64_t rel = abs_block - anchor_offset_ / kBlockLen;
      const uint64_t drop = std::min<uint64_t>(rel, widths_.size());
      if (drop > 0) SKARVEL_TRY(drop_blocks(drop));
      // The drop moved the anchor, so the block number is worked out again: from anchor 0 with
      // five widths, offset 300 is in block 2, two blocks are dropped, the anchor becomes 256 and
      // block 0 is loaded.
      SKARVEL_TRY(load_block(abs_block - anchor_offset_ / kBlockLen));
    }
    const size_t in_block = at % kBlockLen;
    if (in_block >= valid_) return SkarvelError::invalid_data("positions: the stream ends before the term's positions");
    // Reading 100 values from offset 300 takes 84 here (slots 44 to 127) and 16 from the next
    // block.
    const size_t n = std::min(out.size() - done, valid_ - in_block);
    std::copy_n(buffer_.begin() + in_block, n, out.begin() + done);
    done += n;
  }
  return {};
}

}  // namespace skarvel
