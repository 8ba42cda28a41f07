// The reader of an optional index: a set of doc ids below num_rows in blocks
// of 65,536 docs, each sparse (sorted u16 in-block ids) or dense (per 64-doc
// word a bitmap and the rank before it). Everything a lookup relies on is
// checked at open, so lookups never check: a rank is always below
// num_non_null_rows and a selected doc below num_rows.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "skarvel-common/error.h"
#include "skarvel-common/owned_bytes.h"

namespace skarvel::columnar {

class OptionalIndex {
 public:
  // InvalidData "Reach end of buffer while reading VInt" without room for
  // num_rows; InvalidData for block metas past the bytes, block ids not
  // increasing or past num_rows, counts that overrun the block data or
  // their block, sparse ids not increasing, and dense ranks that disagree
  // with their bitmaps.
  static Result<OptionalIndex> open(OwnedBytes bytes);

  uint32_t num_rows() const { return num_rows_; }
  uint32_t num_non_null_rows() const { return num_non_null_rows_; }

  // The rank of `doc` (the set docs below it) when it is in the set.
  std::optional<uint32_t> rank_if_exists(uint32_t doc) const;
  // The set docs below `doc`; num_non_null_rows() from num_rows() on.
  uint32_t rank(uint32_t doc) const;
  bool contains(uint32_t doc) const { return rank_if_exists(doc).has_value(); }

  // select(k): the k-th set doc, for non-decreasing k below num_non_null_rows().
  class SelectCursor {
   public:
    uint32_t select(uint32_t k);

   private:
    friend class OptionalIndex;
    explicit SelectCursor(const OptionalIndex& index) : index_(index) {}
    const OptionalIndex& index_;
    uint32_t block_ = 0;
    uint32_t entry_ = 0;
  };
  SelectCursor select_cursor() const { return SelectCursor(*this); }
  // Every set doc, increasing.
  std::vector<uint32_t> docs() const;

 private:
  struct BlockMeta {
    uint32_t rows_before;
    uint32_t byte_offset;
    uint32_t num_vals;  // up to 65,536
    bool dense;
  };
  const uint8_t* block(const BlockMeta& m) const { return block_data_.data() + m.byte_offset; }
  // The block holding the k-th set doc, searching from block `from`.
  uint32_t block_of_rank(uint32_t k, uint32_t from) const;

  OwnedBytes block_data_;
  std::shared_ptr<const std::vector<BlockMeta>> metas_;
  uint32_t num_rows_ = 0;
  uint32_t num_non_null_rows_ = 0;
};

}  // namespace skarvel::columnar
