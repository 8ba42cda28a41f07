// The column types of the columnar file, the cardinality of a column, and
// the order-preserving u64 forms in which numbers, booleans and dates are
// stored: unsigned comparison of the stored forms orders the values.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <string_view>

namespace skarvel::columnar {

// The code is the last byte of a column's key in the column-name table.
enum class ColumnType : uint8_t { I64 = 0, U64 = 1, F64 = 2, Bytes = 3, Str = 4, Bool = 5, IpAddr = 6, DateTime = 7 };
// The type of a code read from a file; none for 8 and above.
std::optional<ColumnType> column_type_from_code(uint8_t code);
// "I64", "U64", "F64", "Bytes", "Str", "Bool", "IpAddr", "DateTime".
std::string_view column_type_name(ColumnType type);

// How many values a doc of a column has; ordered, and a column's only rises.
enum class Cardinality : uint8_t { Full = 0, Optional = 1, Multivalued = 2 };

// The type of a recorded number; the code is the operation log's type byte.
enum class NumericalType : uint8_t { I64 = 0, U64 = 1, F64 = 2 };

struct NumericalValue {
  NumericalType type;
  uint64_t bits;  // the i64's two's complement, the u64, or the f64's bit pattern
  static NumericalValue i64(int64_t v) { return {NumericalType::I64, static_cast<uint64_t>(v)}; }
  static NumericalValue u64(uint64_t v) { return {NumericalType::U64, v}; }
  static NumericalValue f64(double v) { return {NumericalType::F64, std::bit_cast<uint64_t>(v)}; }
  bool operator==(const NumericalValue&) const = default;
};

inline constexpr uint64_t kTopBit = uint64_t{1} << 63;

// i64: bit 63 flipped, so the smallest i64 maps to 0.
inline uint64_t to_sortable_u64(int64_t v) { return static_cast<uint64_t>(v) ^ kTopBit; }
inline int64_t i64_from_sortable(uint64_t u) { return static_cast<int64_t>(u ^ kTopBit); }
// f64: negatives (the sign bit set, -0.0 and signed NaNs among them) have
// every bit flipped, the others only the sign bit; NaNs are not special.
inline uint64_t to_sortable_u64(double x) {
  const uint64_t b = std::bit_cast<uint64_t>(x);
  return (b & kTopBit) != 0 ? ~b : b ^ kTopBit;
}
inline double f64_from_sortable(uint64_t u) { return std::bit_cast<double>((u & kTopBit) != 0 ? u ^ kTopBit : ~u); }
inline uint64_t to_sortable_u64(bool b) { return b ? 1 : 0; }
inline uint64_t to_sortable_u64(uint64_t v) { return v; }

}  // namespace skarvel::columnar
