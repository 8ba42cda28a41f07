// The merged column index and the merged value sequence of one column,
// over the inputs' column indexes (an empty index covering the input's rows
// where it has no column) in a MergeOrder. Merged doc d holds exactly the
// values of its old doc, in their old order.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "skarvel-columnar/column_index/column_index.h"
#include "skarvel-columnar/column_index/serialize.h"
#include "skarvel-columnar/column_type.h"
#include "skarvel-columnar/column_values/column_values.h"
#include "skarvel-columnar/merge/merge_order.h"

namespace skarvel::columnar {

// The largest kind the inputs require; Full without inputs. Under Shuffled
// an input with an alive set requires only what its live docs need.
Cardinality merged_cardinality(std::span<const ColumnIndex> indexes, const MergeOrder& order);

// The merged index, its docs and start offsets listed.
struct MergedIndex {
  Cardinality cardinality = Cardinality::Full;
  uint32_t num_docs = 0;
  std::vector<uint32_t> docs;    // Optional, Multivalued: merged docs with a value
  std::vector<uint32_t> starts;  // Multivalued: first merged value row per doc, then the total
  ColumnIndexSource source() const;
};
MergedIndex merge_column_index(std::span<const ColumnIndex> indexes, const MergeOrder& order);

// Calls f(input, rows) for every run of value rows in merged order: each
// whole input with values under Stacked (value_counts[i] rows, 0 for none),
// each merged doc's old rows under Shuffled (inputs of value_counts 0
// skipped).
template <typename F>
void for_each_merged_run(std::span<const ColumnIndex> indexes, std::span<const uint32_t> value_counts,
                         const MergeOrder& order, F&& f) {
  if (order.kind() == MergeOrder::Kind::Stacked) {
    for (size_t i = 0; i < value_counts.size(); ++i) {
      if (value_counts[i] != 0) f(i, RowRange{0, value_counts[i]});
    }
    return;
  }
  for (const OldRow& old : order.old_rows()) {
    SKARVEL_CHECK(old.segment < indexes.size(), "merge: an old row names a segment beyond the inputs");
    if (value_counts[old.segment] == 0) continue;
    const RowRange rows = indexes[old.segment].value_rows(old.row);
    if (!rows.empty()) f(old.segment, rows);
  }
}

// The merged stored-u64 values; values[i] null where input i has none.
std::vector<uint64_t> merged_u64_values(std::span<const ColumnIndex> indexes,
                                        std::span<const std::shared_ptr<const ColumnValuesU64>> values,
                                        const MergeOrder& order);

}  // namespace skarvel::columnar
