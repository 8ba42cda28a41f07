// An opened column of 64-bit values: its column index (which rows each doc
// owns) and its values. The bytes of a column stored as u64s are the
// index, the values (codec byte and body) and the index's length as a u32.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "skarvel-columnar/column_index/column_index.h"
#include "skarvel-columnar/column_values/column_values.h"
#include "skarvel-common/error.h"
#include "skarvel-common/owned_bytes.h"

namespace skarvel::columnar {

// T: uint64_t, int64_t, double, bool or DateTime (column.cpp instantiates them).
template <typename T>
class Column {
 public:
  Column(ColumnIndex index, ColumnValues<T> values) : index_(std::move(index)), values_(std::move(values)) {}

  const ColumnIndex& index() const { return index_; }
  const ColumnValues<T>& values() const { return values_; }

  // out[i] = the first value of docs[i], when it has one; other entries are
  // left as they are (callers pass them empty). The index kind is tested
  // once per batch. REQUIRES: out.size() >= docs.size(), docs below the
  // column's doc count.
  void first_values(std::span<const uint32_t> docs, std::span<std::optional<T>> out) const;
  // Every value of `doc`, in row order.
  std::vector<T> values_for_doc(uint32_t doc) const;

 private:
  ColumnIndex index_;
  ColumnValues<T> values_;
};

extern template class Column<uint64_t>;
extern template class Column<int64_t>;
extern template class Column<double>;
extern template class Column<bool>;
extern template class Column<DateTime>;

// A column's bytes cut by their trailing u32: the opened index and the
// value bytes between it and the u32. InvalidData for bytes shorter than
// the u32 and an index length past them; the index's own refusals.
struct ColumnParts {
  ColumnIndex index;
  OwnedBytes values;
};
Result<ColumnParts> split_column(OwnedBytes bytes, uint32_t format_version);
// InvalidData unless the values are exactly as many as the index refers
// to (a full index: num_docs), so that every row has a doc.
Result<void> check_value_count(const ColumnIndex& index, uint32_t value_count, uint32_t num_docs);

// Opens a column stored as u64s, its values seen as T. Besides the index's
// and the codec's own refusals, InvalidData for bytes shorter than the
// trailing u32, an index length past the bytes, and values other in number
// than the index refers to (a full index: num_docs).
template <typename T>
Result<Column<T>> open_column(OwnedBytes bytes, uint32_t format_version, uint32_t num_docs);

}  // namespace skarvel::columnar
