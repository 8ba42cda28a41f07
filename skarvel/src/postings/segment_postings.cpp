#include "skarvel/src/postings/segment_postings.h"

#include <algorithm>

namespace skarvel {

namespace {
// Probes at 1, 2, 4 and 8 slots past the last one before bisecting.
constexpr size_t kGallopSteps = 8;
}  // namespace

DocId SegmentPostings::advance_block() {
  cursor_ = 0;
  block_.advance();
  return doc();
}

DocId SegmentPostings::seek(DocId target) {
  const DocId d = doc();
  if (d >= target) return d;
  // Most seeks of an intersection land a few slots on in the block at hand:
  // gallop from the cursor there, and leave the skip list for targets past
  // the block. (Had the skip list moved past this block, its last doc would
  // lie below the target.)
  const std::array<DocId, kBlockLen>& docs = block_.docs();
  if (docs[kBlockLen - 1] >= target) {
    size_t below = cursor_;  // docs[below] < target <= docs[at]
    size_t at = below + 1;
    for (size_t step = 1; docs[at] < target; step *= 2) {
      below = at;
      // A far target: bisect the rest of the block.
      at = step == kGallopSteps ? kBlockLen - 1 : std::min(below + step, kBlockLen - 1);
    }
    while (at - below > 1) {
      const size_t mid = (below + at) / 2;
      (docs[mid] < target ? below : at) = mid;
    }
    cursor_ = at;
    return docs[at];
  }
  cursor_ = block_.seek(target);
  return doc();
}

SeekDangerResult SegmentPostings::seek_danger(DocId target) {
  if (target >= TERMINATED) return {false, target};
  const DocId d = seek(target);
  return {d == target, d};
}

size_t SegmentPostings::fill_buffer(DocBuffer buffer) {
  size_t n = 0;
  while (n < buffer.size()) {
    const DocId d = doc();
    if (d == TERMINATED) break;
    // Copy the rest of the block at once, as far as the buffer goes.
    const size_t take = std::min(buffer.size() - n, block_.block_len() - cursor_);
    std::copy_n(block_.docs().begin() + static_cast<ptrdiff_t>(cursor_), take, buffer.begin() + static_cast<ptrdiff_t>(n));
    n += take;
    cursor_ += take - 1;
    advance();
  }
  return n;
}

uint32_t SegmentPostings::count(const AliveBitSet& alive) {
  uint32_t n = 0;
  while (doc() != TERMINATED) {
    for (size_t i = cursor_; i < block_.block_len(); ++i) n += alive.contains(block_.docs()[i]) ? 1 : 0;
    cursor_ = 0;
    block_.advance();
  }
  return n;
}

uint32_t SegmentPostings::count_including_deleted() {
  uint32_t n = 0;
  while (doc() != TERMINATED) {
    n += static_cast<uint32_t>(block_.block_len() - cursor_);
    cursor_ = 0;
    block_.advance();
  }
  return n;
}

void SegmentPostings::positions_with_offset(uint32_t offset, std::vector<uint32_t>& out) {
  out.clear();
  if (!positions_ || positions_error_ || doc() == TERMINATED) return;
  // A term written without frequencies (a non-text value of a JSON field)
  // wrote no positions either.
  if (!block_.term_has_freqs()) return;
  uint64_t at = block_.skip_reader().position_offset();
  for (size_t i = 0; i < cursor_; ++i) at += block_.freqs()[i];
  const uint32_t tf = term_freq();
  if (at + tf > positions_->max_values()) {
    positions_error_ = SkarvelError::invalid_data("positions: the term's frequencies pass its positions");
    return;
  }
  deltas_.resize(tf);
  auto r = positions_->read(at, deltas_);
  if (!r.ok()) {
    positions_error_ = std::move(r).error();
    return;
  }
  out.reserve(tf);
  uint32_t pos = offset;
  for (uint32_t d : deltas_) {
    pos += d;
    out.push_back(pos);
  }
}

Result<void> SegmentPostings::status() const {
  if (block_.error()) return *block_.error();
  if (positions_error_) return *positions_error_;
  return {};
}

}  // namespace skarvel
