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
#include "skarvel-columnar/column_values/u64_based/u64_codecs.h"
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
  // The merged value rows the index refers to.
  uint32_t num_values() const;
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

// The merged stored-u64 values, read from the inputs on every pass and
// never held: each pass of the codec writer walks the inputs again. With
// `maps`, input i's values are replaced by maps[i][value] (the ordinals of
// a merged dictionary). values[i] null where input i has none. The walk
// goes by runs, the longest stretches of value rows one input gives in a
// row: a whole input under Stacked, under Shuffled the old rows that carry
// on from each other's rows; each run is one read of its input. Reads in
// rising runs continue where the last one ended; any other read starts a
// pass over. The count of values is the merged index's, so no walk is
// spent on it; a pass whose runs end elsewhere stops the program. Belongs
// to one thread (its position is mutable).
class MergedColumnValues : public U64Source {
 public:
  // REQUIRES: `merged` = merge_column_index(indexes, order).
  MergedColumnValues(const MergedIndex& merged, std::span<const ColumnIndex> indexes,
                     std::span<const std::shared_ptr<const ColumnValuesU64>> values, const MergeOrder& order,
                     std::span<const std::vector<uint64_t>> maps = {});
  uint32_t num_vals() const override { return num_vals_; }
  void read(uint32_t first, std::span<uint64_t> out) const override;
  // Whether a value past its input's map was read (written as UINT64_MAX):
  // a damaged dictionary.
  bool unmapped() const { return unmapped_; }

 private:
  // The next run into input_ and run_; false after the last.
  bool next_run() const;

  std::span<const ColumnIndex> indexes_;
  std::span<const std::shared_ptr<const ColumnValuesU64>> values_;
  const MergeOrder& order_;
  std::span<const std::vector<uint64_t>> maps_;
  std::vector<uint32_t> counts_;
  uint32_t num_vals_ = 0;
  // The position of the pass.
  mutable uint32_t pos_ = 0;
  mutable size_t step_ = 0;  // Stacked: the next input; Shuffled: the next old row
  mutable size_t input_ = 0;
  mutable RowRange run_;  // the current run's rows not read yet
  mutable bool unmapped_ = false;
};

// The merged ordinals of a dictionary column, in merged row order: each
// input's old ordinals through its map (old ordinal -> merged ordinal).
class RemappedTermOrdinals final : public MergedColumnValues {
 public:
  RemappedTermOrdinals(const MergedIndex& merged, std::span<const ColumnIndex> indexes,
                       std::span<const std::shared_ptr<const ColumnValuesU64>> ords,
                       std::span<const std::vector<uint64_t>> maps, const MergeOrder& order)
      : MergedColumnValues(merged, indexes, ords, order, maps) {}
};

}  // namespace skarvel::columnar
