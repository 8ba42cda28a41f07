// A term's postings as a DocSet: its documents in increasing order with
// their term frequencies and, when asked for and recorded, their positions.
// Damage met on the way ends the set and stays readable in status(): callers
// that loop to TERMINATED check it after the loop, so a damaged segment never
// gives a complete-looking answer.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "skarvel-common/error.h"
#include "skarvel/src/docset/docset.h"
#include "skarvel/src/positions/position_reader.h"
#include "skarvel/src/postings/block_segment_postings.h"

namespace skarvel {

class SegmentPostings final : public DocSet {
 public:
  SegmentPostings(BlockSegmentPostings block, std::optional<PositionReader> positions)
      : block_(std::move(block)), positions_(std::move(positions)) {}
  // Postings of no document.
  static SegmentPostings empty() { return SegmentPostings(BlockSegmentPostings::empty(), std::nullopt); }

  // The step within a block is inline: walks and scorers take it per doc.
  DocId advance() override {
    if (cursor_ == kBlockLen - 1) [[unlikely]] return advance_block();
    return block_.docs()[++cursor_];
  }
  DocId seek(DocId target) override;
  SeekDangerResult seek_danger(DocId target) override;
  size_t fill_buffer(DocBuffer buffer) override;
  DocId doc() const override { return block_.docs()[cursor_]; }
  uint32_t size_hint() const override { return block_.doc_freq(); }
  uint64_t cost() const override { return block_.doc_freq(); }
  uint32_t count(const AliveBitSet& alive) override;
  uint32_t count_including_deleted() override;

  // The current document's term frequency (1 when frequencies are not read).
  uint32_t term_freq() const { return block_.freqs()[cursor_]; }
  // Replaces `out` with the current document's positions, each plus
  // `offset`; empty without a positions reader or on damage (see error()).
  void positions_with_offset(uint32_t offset, std::vector<uint32_t>& out);
  void positions(std::vector<uint32_t>& out) { positions_with_offset(0, out); }
  bool has_positions() const { return positions_.has_value(); }

  // The first damage met (postings or positions): InvalidData, kept.
  Result<void> status() const override;

  BlockSegmentPostings& block_postings() { return block_; }
  const BlockSegmentPostings& block_postings() const { return block_; }
  size_t cursor() const { return cursor_; }

 private:
  // Moves to the next block's first doc.
  DocId advance_block();

  BlockSegmentPostings block_;
  size_t cursor_ = 0;
  std::optional<PositionReader> positions_;
  std::optional<SkarvelError> positions_error_;
  std::vector<uint32_t> deltas_;
};

}  // namespace skarvel
