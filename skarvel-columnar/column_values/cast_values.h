// Numerical columns seen as another numerical type, for merges that bring
// the columns of one name to one type: an i64 column as u64 and a u64
// column as i64 (the same 64 bits), and either as f64 (the nearest double).
// Values, bounds and the smallest and largest value are converted; a range
// search scans the rows.
#pragma once

#include <cstdint>
#include <memory>

#include "skarvel-columnar/column_values/column_values.h"

namespace skarvel::columnar {

enum class NumericalView : uint8_t { I64AsU64, U64AsI64, I64AsF64, U64AsF64 };

// `inner` holds the stored form of the source type; the view answers in the
// stored form of the target. min_val and max_val are the inner ones
// converted: the merge takes I64AsU64 only when the i64 minimum is at
// least 0, and U64AsI64 only when the u64 maximum is at most i64::MAX, so
// that they stay the smallest and largest.
std::shared_ptr<const ColumnValuesU64> cast_values(std::shared_ptr<const ColumnValuesU64> inner, NumericalView view);

}  // namespace skarvel::columnar
