/*
 * Supplies the row-by-row defaults for codec readers and the typed layer above them. A typed read
 * fetches the stored u64 and maps it with from_stored; a typed range search goes the other way,
 * mapping its bounds with to_stored and leaving the search to the codec. Both directions must stay
 * inverse and order-preserving, or searches would return the wrong rows.
 */
#include "skarvel-columnar/column_values/column_values.h"

#include "skarvel-columnar/column_type.h"
#include "skarvel-common/error.h"

namespace skarvel::columnar {

void ColumnValuesU64::get_batch(std::span<const uint32_t> rows, std::span<uint64_t> out) const {
  SKARVEL_CHECK(rows.size() == out.size(), "assertion failed: indexes.len() == output.len()");
  for (size_t i = 0; i < rows.size(); ++i) out[i] = get_val(rows[i]);
}

void ColumnValuesU64::get_run(uint32_t first, std::span<uint64_t> out) const {
  for (size_t i = 0; i < out.size(); ++i) out[i] = get_val(first + static_cast<uint32_t>(i));
}

// With 10 rows, start 8 and end 20, stop is 10 and rows 8 and 9 are tested. A start at or past
// stop leaves `out` empty.
void ColumnValuesU64::rows_in_value_range(uint64_t low, uint64_t high, uint32_t start, uint32_t end,
                                          std::vector<uint32_t>& out) const {
  out.clear();
  const uint32_t stop = end < row_count_ ? end : row_count_;
  for (uint32_t r = start; r < stop; ++r) {
    const uint64_t v = get_val(r);
    if (low <= v && v <= high) out.push_back(r);
  }
}

template <>
uint64_t ColumnValues<uint64_t>::to_stored(uint64_t v) { return v; }
template <>
uint64_t ColumnValues<uint64_t>::from_stored(uint64_t s) { return s; }
template <>
uint64_t ColumnValues<int64_t>::to_stored(int64_t v) { return to_sortable_u64(v); }
template <>
int64_t ColumnValues<int64_t>::from_stored(uint64_t s) { return i64_from_sortable(s); }
template <>
uint64_t ColumnValues<DateTime>::to_stored(DateTime v) { return to_sortable_u64(v.nanos); }
template <>
DateTime ColumnValues<DateTime>::from_stored(uint64_t s) { return DateTime{i64_from_sortable(s)}; }
template <>
uint64_t ColumnValues<double>::to_stored(double v) { return to_sortable_u64(v); }
template <>
double ColumnValues<double>::from_stored(uint64_t s) { return f64_from_sortable(s); }
template <>
uint64_t ColumnValues<bool>::to_stored(bool v) { return v ? 1 : 0; }
template <>
bool ColumnValues<bool>::from_stored(uint64_t s) { return s != 0; }
template <>
uint64_t ColumnValues<uint32_t>::to_stored(uint32_t v) { return v; }
// Loses nothing for values that to_stored widened from 32 bits.
template <>
uint32_t ColumnValues<uint32_t>::from_stored(uint64_t s) { return static_cast<uint32_t>(s); }

template <typename T>
T ColumnValues<T>::get_val(uint32_t row) const { return from_stored(raw_->get_val(row)); }

template <typename T>
void ColumnValues<T>::get_batch(std::span<const uint32_t> rows, std::span<T> out) const {
  SKARVEL_CHECK(rows.size() == out.size(), "assertion failed: indexes.len() == output.len()");
  // Only for uint64_t does the caller's buffer have the element type the codec fills, so it can be
  // passed straight on; other types convert row by row.
  if constexpr (std::is_same_v<T, uint64_t>) {
    raw_->get_batch(rows, out);
  } else {
    for (size_t i = 0; i < rows.size(); ++i) out[i] = get_val(rows[i]);
  }
}

template <typename T>
void ColumnValues<T>::get_batch_opt(std::span<const uint32_t> rows, std::span<std::optional<T>> out) const {
  SKARVEL_CHECK(rows.size() == out.size(), "assertion failed: indexes.len() == output.len()");
  // The codec's batch read, a run at a time: one virtual call per run.
  uint64_t buf[256];
  // 600 rows are read as runs of 256, 256 and 88. Each optional in `out` ends up holding a value.
  for (size_t first = 0; first < rows.size(); first += 256) {
    const size_t len = rows.size() - first < 256 ? rows.size() - first : 256;
    raw_->get_batch(rows.subspan(first, len), std::span<uint64_t>(buf, len));
    for (size_t i = 0; i < len; ++i) out[first + i] = from_stored(buf[i]);
  }
}

template <typename T>
void ColumnValues<T>::get_run(uint32_t first, std::span<T> out) const {
  if constexpr (std::is_same_v<T, uint64_t>) {
    raw_->get_run(first, out);
  } else {
    for (size_t i = 0; i < out.size(); ++i) out[i] = get_val(first + static_cast<uint32_t>(i));
  }
}

// Bounds are compared in stored order, which for doubles separates the zeros: -0.0 maps to 2^63 -
// 1 and 0.0 to 2^63, so a low of 0.0 leaves out -0.0.
template <typename T>
void ColumnValues<T>::rows_in_value_range(T low, T high, uint32_t start, uint32_t end,
                                          std::vector<uint32_t>& out) const {
  const uint64_t lo = to_stored(low);
  const uint64_t hi = to_stored(high);
  // An inverted range is answered here, with `out` emptied as for any search without hits.
  if (lo > hi) {
    out.clear();
    return;
  }
  raw_->rows_in_value_range(lo, hi, start, end, out);
}

template <typename T>
std::vector<T> ColumnValues<T>::iter_vals() const {
  // Filled by get_val rather than get_run because T may be bool, and a std::vector<bool> cannot be
  // viewed as a span.
  std::vector<T> out(row_count());
  for (uint32_t r = 0; r < row_count(); ++r) out[r] = get_val(r);
  return out;
}

template <typename T>
T ColumnValues<T>::min_val() const { return from_stored(raw_->min_val()); }
template <typename T>
T ColumnValues<T>::max_val() const { return from_stored(raw_->max_val()); }

// These match the extern template declarations in the header; a value type without a line here
// would fail to link.
template class ColumnValues<uint64_t>;
template class ColumnValues<int64_t>;
template class ColumnValues<double>;
template class ColumnValues<bool>;
template class ColumnValues<uint32_t>;
template class ColumnValues<DateTime>;

}  // namespace skarvel::columnar
