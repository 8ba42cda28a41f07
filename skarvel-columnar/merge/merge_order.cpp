/*
 * Builds the two forms of a merge's row order: running row totals for stacked inputs, or a
 * borrowed list of old addresses once deletes leave gaps. from_mapping picks the form, and the
 * merging code branches on the kind.
 */
#include "skarvel-columnar/merge/merge_order.h"

#include <algorithm>

#include "skarvel-common/error.h"

namespace skarvel::columnar {

bool MergeDocMapping::has_deletes() const {
  return std::any_of(alive.begin(), alive.end(), [](const ReadOnlyBitSet* a) { return a != nullptr; });
}

// Row counts {3, 0, 2} give row_ends {3, 3, 5}: an empty input keeps its entry, so positions
// remain input ordinals.
MergeOrder MergeOrder::stacked(std::span<const uint32_t> num_rows) {
  MergeOrder order;
  uint32_t total = 0;
  for (const uint32_t n : num_rows) {
    // The merge job refuses merges of 2^31 docs or more before this step.
    SKARVEL_CHECK(total + uint64_t{n} <= UINT32_MAX, "MergeOrder::stacked: the merged row count overflows u32");
    total += n;
    order.row_ends_.push_back(total);
  }
  return order;
}

MergeOrder MergeOrder::shuffled(std::span<const OldRow> old_rows, std::vector<const ReadOnlyBitSet*> alive) {
  SKARVEL_CHECK(old_rows.size() <= UINT32_MAX, "MergeOrder::shuffled: the merged row count overflows u32");
  MergeOrder order;
  order.kind_ = Kind::Shuffled;
  order.old_rows_ = old_rows;
  order.alive_ = std::move(alive);
  return order;
}

MergeOrder MergeOrder::from_mapping(const MergeDocMapping& mapping, std::span<const uint32_t> num_rows) {
  // new_to_old is not consulted here, so a mapping without deletes must be plain concatenation.
  if (!mapping.has_deletes()) return stacked(num_rows);
  return shuffled(mapping.new_to_old, mapping.alive);
}

uint32_t MergeOrder::num_rows() const {
  if (kind_ == Kind::Shuffled) return static_cast<uint32_t>(old_rows_.size());
  return row_ends_.empty() ? 0 : row_ends_.back();
}

}  // namespace skarvel::columnar
