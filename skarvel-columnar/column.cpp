/*
 * Opens a column from its bytes and looks up values by doc. Opening splits off the index by the
 * length stored at the end, opens both parts, and checks that the value count is what the index
 * calls for before a Column is built. Reads go through the index to find a doc's rows, then fetch
 * those rows from the values.
 */
#include "skarvel-columnar/column.h"

#include <fmt/format.h>

#include <cstring>

#include "skarvel-columnar/column_values/u64_based/u64_codecs.h"

namespace skarvel::columnar {

template <typename T>
void Column<T>::first_values(std::span<const uint32_t> docs, std::span<std::optional<T>> out) const {
  SKARVEL_CHECK(out.size() >= docs.size(), "first_values needs an output as long as the docs");
  switch (index_.kind()) {
    // Nothing is written for a doc without a value, here or in the Optional and Multivalued cases:
    // its slot in `out` keeps what the caller put there.
    case ColumnIndex::Kind::Empty: return;
    case ColumnIndex::Kind::Full: {
      // In a full index the doc number is itself the row, so the docs are passed on as rows.
      values_.get_batch_opt(docs, out.first(docs.size()));
      return;
    }
    case ColumnIndex::Kind::Optional: {
      const OptionalIndex& opt = index_.optional_index();
      for (size_t i = 0; i < docs.size(); ++i) {
        if (const std::optional<uint32_t> row = opt.rank_if_exists(docs[i])) out[i] = values_.get_val(*row);
      }
      return;
    }
    case ColumnIndex::Kind::Multivalued: {
      for (size_t i = 0; i < docs.size(); ++i) {
        const RowRange rows = index_.value_rows(docs[i]);
        if (!rows.empty()) out[i] = values_.get_val(rows.start);
      }
      return;
    }
  }
}

template <typename T>
std::vector<T> Column<T>::values_for_doc(uint32_t doc) const {
  const RowRange rows = index_.value_rows(doc);
  std::vector<T> out;
  for (uint32_t r = rows.start; r < rows.end; ++r) out.push_back(values_.get_val(r));
  return out;
}

Result<ColumnParts> split_column(OwnedBytes bytes, uint32_t format_version) {
  // Without this test the subtractions of 4 below would wrap around.
  if (bytes.len() < 4) return SkarvelError::invalid_data("a column shorter than its index length");
  uint32_t index_len;
  std::memcpy(&index_len, bytes.data() + bytes.len() - 4, 4);
  if (index_len > bytes.len() - 4) {
    return SkarvelError::invalid_data(fmt::format("a column index of {} bytes in a column of {}", index_len, bytes.len()));
  }
  SKARVEL_ASSIGN_OR_RETURN(ColumnIndex index, ColumnIndex::open(bytes.slice(0, index_len), format_version));
  // In a column of 20 bytes with an index length of 6, the index is bytes 0 to 5, the values 6 to
  // 15 and the length 16 to 19.
  return ColumnParts{std::move(index), bytes.slice(index_len, bytes.len() - 4)};
}

Result<void> check_value_count(const ColumnIndex& index, uint32_t value_count, uint32_t num_docs) {
  // Exactly: a row past what the index refers to would have no doc.
  const uint32_t needed = index.value_rows_needed().value_or(num_docs);
  if (value_count != needed) {
    return SkarvelError::invalid_data(
        fmt::format("a column's index refers to {} values and {} are there", needed, value_count));
  }
  return {};
}

template <typename T>
Result<Column<T>> open_column(OwnedBytes bytes, uint32_t format_version, uint32_t num_docs) {
  SKARVEL_ASSIGN_OR_RETURN(ColumnParts parts, split_column(std::move(bytes), format_version));
  SKARVEL_ASSIGN_OR_RETURN(std::shared_ptr<const ColumnValuesU64> values, open_u64_values(std::move(parts.values)));
  // Too few values would let a later lookup ask for a row past their end.
  SKARVEL_TRY(check_value_count(parts.index, values->row_count(), num_docs));
  return Column<T>(std::move(parts.index), ColumnValues<T>(std::move(values)));
}

// The templates are defined here and not in the header, so other files can link only against the
// types listed; a new value type needs a line in both lists.
template class Column<uint64_t>;
template class Column<int64_t>;
template class Column<double>;
template class Column<bool>;
template class Column<DateTime>;
template Result<Column<uint64_t>> open_column<uint64_t>(OwnedBytes, uint32_t, uint32_t);
template Result<Column<int64_t>> open_column<int64_t>(OwnedBytes, uint32_t, uint32_t);
template Result<Column<double>> open_column<double>(OwnedBytes, uint32_t, uint32_t);
template Result<Column<bool>> open_column<bool>(OwnedBytes, uint32_t, uint32_t);
template Result<Column<DateTime>> open_column<DateTime>(OwnedBytes, uint32_t, uint32_t);

}  // namespace skarvel::columnar
