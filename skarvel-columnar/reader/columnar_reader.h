// Reading a columnar file: the footer, the column-name table, and the
// columns stored under a name, found by the key prefix "name 0x00". Nothing
// else is read at open; columns open when they are asked for. Immutable and
// shared between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "skarvel-columnar/column.h"
#include "skarvel-columnar/column_values/u128_based/ip_column.h"
#include "skarvel-columnar/dictionary.h"
#include "skarvel-columnar/column_type.h"
#include "skarvel-common/error.h"
#include "skarvel-common/file_slice.h"
#include "skarvel-sstable/dictionary.h"

namespace skarvel::columnar {

// A column found by name, not opened yet.
struct DynamicColumnHandle {
  FileSlice file_slice = FileSlice::empty();
  ColumnType column_type = ColumnType::U64;
  uint32_t format_version = kDefaultFormatVersion;
  uint32_t num_rows = 0;  // the docs of the file's segment

  static constexpr uint32_t kDefaultFormatVersion = 2;
  // The column's values seen as u64 with its index: numbers, bools and
  // dates in their stored form, Str and Bytes as term ordinals, IP
  // addresses as their ordered compact-space codes.
  Result<std::optional<Column<uint64_t>>> open_u64_lenient() const;
};

// An opened column of one of the types.
class DynamicColumn {
 public:
  // Bytes and Str columns both hold a DictionaryColumn; column_type() tells them apart.
  using Variant = std::variant<Column<bool>, Column<int64_t>, Column<uint64_t>, Column<double>, IpColumn,
                               Column<DateTime>, DictionaryColumn>;
  // The column's own refusals.
  static Result<DynamicColumn> open(const DynamicColumnHandle& handle);

  DynamicColumn(ColumnType type, Variant column) : type_(type), column_(std::move(column)) {}

  ColumnType column_type() const { return type_; }
  const Variant& column() const { return column_; }

 private:
  ColumnType type_;
  Variant column_;
};

class ColumnarReader {
 public:
  // InvalidData "Invalid data" for a wrong magic or version, and for a file
  // shorter than its footer or a table length past the body; the table's
  // own refusals ("Unsupported sstable version ...", "SSTable corruption").
  static Result<ColumnarReader> open(const FileSlice& file);

  // The columns of `name`, by type code; InvalidData "Empty column name."
  // for a key that ends at the name, "Unknown column code `{}`", and a byte
  // range outside the column data.
  Result<std::vector<DynamicColumnHandle>> read_columns(std::string_view name) const;
  // Every column: (name, handle), in key order.
  Result<std::vector<std::pair<std::string, DynamicColumnHandle>>> list_columns() const;

  uint32_t num_rows() const { return num_rows_; }
  uint32_t format_version() const { return format_version_; }

 private:
  ColumnarReader(sstable::Dictionary table, FileSlice data, uint32_t num_rows, uint32_t version)
      : table_(std::move(table)), data_(std::move(data)), num_rows_(num_rows), format_version_(version) {}
  Result<DynamicColumnHandle> handle(std::string_view key, size_t name_len, sstable::ByteRange range) const;

  sstable::Dictionary table_;
  FileSlice data_;
  uint32_t num_rows_;
  uint32_t format_version_;
};

}  // namespace skarvel::columnar
