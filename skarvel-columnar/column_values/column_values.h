// The values of a column in row order. A codec reader answers in the stored
// u64 form (ColumnValuesU64); ColumnValues<T> maps that form to the value
// type, and its bounds back, by the order-preserving mappings of
// column_type.h. Readers are immutable and shared between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace skarvel::columnar {

class ColumnValuesU64 {
 public:
  virtual ~ColumnValuesU64() = default;
  // REQUIRES: row < row_count().
  virtual uint64_t get_val(uint32_t row) const = 0;
  // out[i] = get_val(rows[i]). REQUIRES: equal lengths.
  virtual void get_batch(std::span<const uint32_t> rows, std::span<uint64_t> out) const;
  // out[i] = get_val(first + i).
  virtual void get_run(uint32_t first, std::span<uint64_t> out) const;
  // Replaces `out` with the rows of [start, min(end, row_count)) whose
  // stored value lies in [low, high], ascending.
  virtual void rows_in_value_range(uint64_t low, uint64_t high, uint32_t start, uint32_t end,
                                   std::vector<uint32_t>& out) const;
  uint64_t min_val() const { return min_val_; }
  uint64_t max_val() const { return max_val_; }
  uint32_t row_count() const { return row_count_; }

 protected:
  ColumnValuesU64(uint64_t min_val, uint64_t max_val, uint32_t row_count)
      : min_val_(min_val), max_val_(max_val), row_count_(row_count) {}

 private:
  uint64_t min_val_;
  uint64_t max_val_;
  uint32_t row_count_;
};

// A timestamp in nanoseconds, stored as an i64.
struct DateTime {
  int64_t nanos = 0;
  auto operator<=>(const DateTime&) const = default;
};

// T: uint64_t, int64_t, double, bool, uint32_t or DateTime; the members
// are instantiated in column_values.cpp only.
template <typename T>
class ColumnValues {
 public:
  explicit ColumnValues(std::shared_ptr<const ColumnValuesU64> raw) : raw_(std::move(raw)) {}
  static uint64_t to_stored(T value);
  static T from_stored(uint64_t stored);

  T get_val(uint32_t row) const;
  void get_batch(std::span<const uint32_t> rows, std::span<T> out) const;
  void get_batch_opt(std::span<const uint32_t> rows, std::span<std::optional<T>> out) const;
  void get_run(uint32_t first, std::span<T> out) const;
  void rows_in_value_range(T low, T high, uint32_t start, uint32_t end, std::vector<uint32_t>& out) const;
  // Every value, in row order.
  std::vector<T> iter_vals() const;
  T min_val() const;
  T max_val() const;
  uint32_t row_count() const { return raw_->row_count(); }
  const std::shared_ptr<const ColumnValuesU64>& raw() const { return raw_; }

 private:
  std::shared_ptr<const ColumnValuesU64> raw_;
};

// The mappings, one pair per value type (column_values.cpp).
template <>
uint64_t ColumnValues<uint64_t>::to_stored(uint64_t value);
template <>
uint64_t ColumnValues<uint64_t>::from_stored(uint64_t stored);
template <>
uint64_t ColumnValues<int64_t>::to_stored(int64_t value);
template <>
int64_t ColumnValues<int64_t>::from_stored(uint64_t stored);
template <>
uint64_t ColumnValues<double>::to_stored(double value);
template <>
double ColumnValues<double>::from_stored(uint64_t stored);
template <>
uint64_t ColumnValues<bool>::to_stored(bool value);
template <>
bool ColumnValues<bool>::from_stored(uint64_t stored);
template <>
uint64_t ColumnValues<uint32_t>::to_stored(uint32_t value);
template <>
uint32_t ColumnValues<uint32_t>::from_stored(uint64_t stored);
template <>
uint64_t ColumnValues<DateTime>::to_stored(DateTime value);
template <>
DateTime ColumnValues<DateTime>::from_stored(uint64_t stored);

extern template class ColumnValues<uint64_t>;
extern template class ColumnValues<int64_t>;
extern template class ColumnValues<double>;
extern template class ColumnValues<bool>;
extern template class ColumnValues<uint32_t>;
extern template class ColumnValues<DateTime>;

}  // namespace skarvel::columnar
