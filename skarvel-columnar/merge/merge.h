// Merging the columnar files of several segments into the merged segment's:
// the columns of one name and type category become one column, numerical
// columns of mixed types are brought to one type, and the merged rows stand
// in the merge order. Columns are written one at a time; only the
// column-name table is held until the end.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "skarvel-columnar/column_type.h"
#include "skarvel-columnar/merge/merge_order.h"
#include "skarvel-columnar/reader/columnar_reader.h"
#include "skarvel-columnar/writer/columnar_file.h"
#include "skarvel-common/error.h"
#include "skarvel-fst/raw/build.h"

namespace skarvel::columnar {

// Columns of one name merge only within one category; the numbers order them.
enum class ColumnTypeCategory : uint8_t { Numerical = 0, Bytes = 1, Str = 2, Bool = 3, IpAddr = 4, DateTime = 5 };
ColumnTypeCategory column_type_category(ColumnType type);

// A column the schema asks for: the merged file has it even without values.
struct RequiredColumn {
  std::string name;
  ColumnType type = ColumnType::U64;
};

// The type a group of present numerical columns merges to, from their
// smallest and largest values: I64 while every column fits (a U64 column
// fits up to and including i64::MAX), else U64 while no I64 column holds a
// negative, else F64. Any F64 column gives F64.
class CompatibleNumericalColumns {
 public:
  void observe(const DynamicColumn& column);
  ColumnType output_type() const;

 private:
  bool fits_i64_ = true;
  bool fits_u64_ = true;
};

// `column` seen as `type`. IoError InvalidInput, empty message, for a U64
// column whose maximum passes i64::MAX into I64, an I64 column with a
// negative minimum into U64, and F64 into either; "Cannot coerce column of
// type `{}` to `{}`" for a non-numerical mismatch.
Result<DynamicColumn> coerce_column(DynamicColumn column, ColumnType type);

// Writes one merged column of `type` between the writer's begin_column and
// end_column. columns[i]: input i's column, already of `type`, or none.
Result<void> merge_column(ColumnType type, std::span<const uint32_t> num_rows,
                          std::span<const std::optional<DynamicColumn>> columns, const MergeOrder& order,
                          ColumnarFileWriter& writer);

class Columnar {
 public:
  // Writes the merged columnar of `inputs` (in segment order) into `out`:
  // one column per (name, category) with values in some input, plus one per
  // required column, then the name table and the footer, then a flush.
  // IoError InvalidInput "Required column conflicts with another required
  // column of the same type category."; the inputs' own refusals (among
  // them InvalidData "Unknown column code `{}`"); coerce_column's; the
  // output's errors. On failure the output holds what was written so far.
  // REQUIRES: an order over exactly these inputs (the program stops otherwise).
  static Result<void> merge(std::span<const ColumnarReader* const> inputs, std::span<const RequiredColumn> required,
                            const MergeOrder& order, ByteSink& out);
};

}  // namespace skarvel::columnar
