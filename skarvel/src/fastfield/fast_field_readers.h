// A segment's fast fields by field name: the name (with a path into a JSON
// field) becomes the column name of the columnar file, whose columns of that
// name are found by type and opened. Immutable and shared by searchers.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "skarvel-columnar/reader/columnar_reader.h"
#include "skarvel-common/error.h"
#include "skarvel-common/file_slice.h"
#include "skarvel/src/schema/schema.h"

namespace skarvel {

// The field a full name reaches and the JSON path after it: the field
// named exactly so with no path, else, trying the unescaped dots from the
// last to the first, the field named as the part before the dot (escapes
// kept, or resolved) with the rest as the path.
std::optional<std::pair<Field, std::string>> find_field(const Schema& schema, std::string_view full_name);

class FastFieldReaders {
 public:
  // `fast_file`: the ".fast" file without the directory's footer.
  static Result<FastFieldReaders> open(const FileSlice& fast_file, Schema schema);

  // The column name of `name`: none for no field, or a path on a field
  // that is not JSON; InvalidArgument "Field \"{}\" is not configured as
  // fast field" for a field that is not fast.
  Result<std::optional<std::string>> resolve_field(std::string_view name) const;
  // The column of `name` of that type, unopened.
  Result<std::optional<columnar::DynamicColumnHandle>> column_handle(std::string_view name,
                                                                     columnar::ColumnType type) const;
  // The string (type code 4) or IP address (6) column of `name`, opened.
  Result<std::optional<columnar::DictionaryColumn>> typed_column_4(std::string_view name) const;
  Result<std::optional<columnar::IpColumn>> typed_column_6(std::string_view name) const;
  // The first column of `name`, by type code, of an allowed type (any
  // without a list) that opens as u64 values, with its type.
  using U64Column = std::pair<columnar::Column<uint64_t>, columnar::ColumnType>;
  Result<std::optional<U64Column>> column_of_types(std::optional<std::span<const columnar::ColumnType>> allowed,
                                                  std::string_view name) const;

  const columnar::ColumnarReader& columnar() const { return columnar_; }
  const Schema& schema() const { return schema_; }

 private:
  FastFieldReaders(columnar::ColumnarReader columnar, Schema schema)
      : columnar_(std::move(columnar)), schema_(std::move(schema)) {}
  columnar::ColumnarReader columnar_;
  Schema schema_;
};

}  // namespace skarvel
