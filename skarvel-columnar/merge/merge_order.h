// The row order of a merged columnar: the inputs stacked one after another
// when no input lost documents, else an explicit list of the old address of
// every merged row, which leaves the deleted ones out, with each input's
// alive set.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "skarvel-common/bitset.h"

namespace skarvel::columnar {

// A merged row's old address: the input's ordinal and its row there.
struct OldRow {
  uint32_t segment = 0;
  uint32_t row = 0;
  bool operator==(const OldRow&) const = default;
};

// What the index merger knows of the merged documents: the old address of
// every new document, in new order, and per input its alive set (null: no
// deletes). Both outlive the merge that borrows them.
struct MergeDocMapping {
  std::vector<OldRow> new_to_old;
  std::vector<const ReadOnlyBitSet*> alive;

  bool has_deletes() const;
};

class MergeOrder {
 public:
  enum class Kind : uint8_t { Stacked, Shuffled };

  // row_ends[i] = the rows of inputs 0 to i.
  static MergeOrder stacked(std::span<const uint32_t> num_rows);
  // Borrows `old_rows` and the alive sets, which must outlive the order.
  // REQUIRES: every segment below alive.size(), every row below its input's row count.
  static MergeOrder shuffled(std::span<const OldRow> old_rows, std::vector<const ReadOnlyBitSet*> alive);
  // Stacked when the mapping has no deletes, else Shuffled over it.
  static MergeOrder from_mapping(const MergeDocMapping& mapping, std::span<const uint32_t> num_rows);

  Kind kind() const { return kind_; }
  const std::vector<uint32_t>& row_ends() const { return row_ends_; }
  std::span<const OldRow> old_rows() const { return old_rows_; }
  const std::vector<const ReadOnlyBitSet*>& alive() const { return alive_; }
  // The alive set of input i under Shuffled; null when every doc is live.
  const ReadOnlyBitSet* alive_of(size_t input) const { return input < alive_.size() ? alive_[input] : nullptr; }
  uint32_t num_rows() const;

 private:
  Kind kind_ = Kind::Stacked;
  std::vector<uint32_t> row_ends_;
  std::span<const OldRow> old_rows_;
  std::vector<const ReadOnlyBitSet*> alive_;
};

}  // namespace skarvel::columnar
