/*
 * Opens a columnar file from its end: the fixed footer gives the length of the name table, and
 * whatever lies before the table is column data. Lookups walk the table's keys and turn each entry
 * into a handle, a slice of that data with its type, format version and row count, so a handle can
 * be opened without the reader. Opening a handle reads its bytes and picks the decoder by type,
 * either as plain u64 values or as a typed column. Failures travel back as Result errors.
 */
#include "skarvel-columnar/reader/columnar_reader.h"

#include <fmt/format.h>

#include <cstring>

#include "skarvel-columnar/writer/columnar_file.h"

namespace skarvel::columnar {
namespace {

SkarvelError invalid_data() { return SkarvelError::invalid_data("Invalid data"); }

}  // namespace

Result<ColumnarReader> ColumnarReader::open(const FileSlice& file) {
  // Must come first: the slice from the end and the subtraction for `body` both need a file at
  // least as long as the footer.
  if (file.len() < kColumnarFooterLen) return invalid_data();
  SKARVEL_ASSIGN_OR_RETURN(const OwnedBytes footer, file.slice_from_end(kColumnarFooterLen).read_bytes());
  uint64_t table_len;
  uint32_t num_rows;
  uint32_t version;
  uint32_t magic;
  std::memcpy(&table_len, footer.data(), 8);
  std::memcpy(&num_rows, footer.data() + 8, 4);
  std::memcpy(&version, footer.data() + 12, 4);
  std::memcpy(&magic, footer.data() + 16, 4);
  if (magic != kColumnarMagic || (version != 1 && version != 2)) return invalid_data();
  const size_t body = file.len() - kColumnarFooterLen;
  // Keeps `body - table_len` from wrapping. With a body of 100 and a table of 30, the data is [0,
  // 70) and the table [70, 100).
  if (table_len > body) return invalid_data();
  const FileSlice data = file.slice(0, body - table_len);
  SKARVEL_ASSIGN_OR_RETURN(sstable::Dictionary table,
                           sstable::Dictionary::open(file.slice(body - table_len, body), sstable::ValueKind::kRange));
  return ColumnarReader(std::move(table), data, num_rows, version);
}

// `name_len` is the position of the key's 0x00, and the type code is the byte after it. For "ab"
// 0x00 0x06, name_len is 2 and the code is key[3] = 6; a key of three bytes has no code and is
// refused.
Result<DynamicColumnHandle> ColumnarReader::handle(std::string_view key, size_t name_len,
                                                   sstable::ByteRange range) const {
  if (key.size() <= name_len + 1) return SkarvelError::invalid_data("Empty column name.");
  const uint8_t code = static_cast<uint8_t>(key[name_len + 1]);
  const std::optional<ColumnType> type = column_type_from_code(code);
  if (!type) return SkarvelError::invalid_data(fmt::format("Unknown column code `{}`", code));
  // Together the two tests bound both ends before the slice is taken; an empty range passes.
  if (range.start > range.end || range.end > data_.len()) {
    return SkarvelError::invalid_data(fmt::format("a column's bytes [{}, {}) lie outside the column data of {}",
                                                  range.start, range.end, data_.len()));
  }
  return DynamicColumnHandle{data_.slice(range.start, range.end), *type, format_version_, num_rows_};
}

// The half-open range from name 0x00 to name 0x01 holds just the keys that start with the name and
// its 0x00. For "a" it takes "a" 0x00 0x01 but not "ab" 0x00 0x01, since 'b' sorts above 0x01. An
// unknown name gives an empty list; one bad entry fails the whole call.
Result<std::vector<DynamicColumnHandle>> ColumnarReader::read_columns(std::string_view name) const {
  std::string lower(name);
  lower.push_back('\0');
  std::string upper(name);
  upper.push_back('\x01');
  SKARVEL_ASSIGN_OR_RETURN(sstable::Streamer stream,
                           table_.range(sstable::Bound::included(lower), sstable::Bound::excluded(upper)));
  std::vector<DynamicColumnHandle> out;
  while (true) {
    SKARVEL_ASSIGN_OR_RETURN(const bool more, stream.advance());
    if (!more) break;
    SKARVEL_ASSIGN_OR_RETURN(DynamicColumnHandle h, handle(stream.key(), name.size(), stream.value()));
    out.push_back(std::move(h));
  }
  return out;
}

Result<std::vector<std::pair<std::string, DynamicColumnHandle>>> ColumnarReader::list_columns() const {
  SKARVEL_ASSIGN_OR_RETURN(sstable::Streamer stream, table_.stream());
  std::vector<std::pair<std::string, DynamicColumnHandle>> out;
  while (true) {
    SKARVEL_ASSIGN_OR_RETURN(const bool more, stream.advance());
    if (!more) break;
    const std::string_view key = stream.key();
    // The first 0x00 ends the name, so a type code that is itself 0 is not taken for the
    // separator.
    const size_t zero = key.find('\0');
    if (zero == std::string_view::npos) return SkarvelError::invalid_data("a column key without its 0x00");
    SKARVEL_ASSIGN_OR_RETURN(DynamicColumnHandle h, handle(key, zero, stream.value()));
    // The name is copied because `key` is a view into the stream, which moves on at the next
    // advance.
    out.emplace_back(std::string(key.substr(0, zero)), std::move(h));
  }
  return out;
}

// The optional is empty only for a column_type that no case names.
Result<std::optional<Column<uint64_t>>> DynamicColumnHandle::open_u64_lenient() const {
  switch (column_type) {
    case ColumnType::I64:
    case ColumnType::U64:
    case ColumnType::F64:
    case ColumnType::Bool:
    case ColumnType::DateTime: {
      SKARVEL_ASSIGN_OR_RETURN(const OwnedBytes bytes, file_slice.read_bytes());
      SKARVEL_ASSIGN_OR_RETURN(Column<uint64_t> column, open_column<uint64_t>(bytes, format_version, num_rows));
      return std::optional<Column<uint64_t>>(std::move(column));
    }
    case ColumnType::IpAddr: {
      SKARVEL_ASSIGN_OR_RETURN(const OwnedBytes bytes, file_slice.read_bytes());
      SKARVEL_ASSIGN_OR_RETURN(Column<uint64_t> column, open_ip_column_as_u64(bytes, format_version, num_rows));
      return std::optional<Column<uint64_t>>(std::move(column));
    }
    case ColumnType::Bytes:
    case ColumnType::Str: {
      SKARVEL_ASSIGN_OR_RETURN(const OwnedBytes bytes, file_slice.read_bytes());
      const Result<DictionaryColumn> column = DictionaryColumn::open(bytes, format_version, num_rows);
      if (!column.ok()) return column.error();
      // Only the ordinals leave here; a caller that needs the terms behind them opens the handle
      // through DynamicColumn::open.
      return std::optional<Column<uint64_t>>(column->term_ord_column());
    }
  }
  return std::optional<Column<uint64_t>>();
}

namespace {

// T must be the value type that belongs to handle.column_type: T picks the variant's alternative
// while the type is stored beside it unchecked, and a std::get by that type throws if they
// disagree.
template <typename T>
Result<DynamicColumn> open_as(const DynamicColumnHandle& handle, OwnedBytes bytes) {
  Result<Column<T>> column = open_column<T>(std::move(bytes), handle.format_version, handle.num_rows);
  if (!column.ok()) return std::move(column).error();
  return DynamicColumn(handle.column_type, DynamicColumn::Variant(std::in_place_type<Column<T>>, std::move(column).value()));
}

}  // namespace

Result<DynamicColumn> DynamicColumn::open(const DynamicColumnHandle& handle) {
  SKARVEL_ASSIGN_OR_RETURN(OwnedBytes bytes, handle.file_slice.read_bytes());
  switch (handle.column_type) {
    case ColumnType::Bool: return open_as<bool>(handle, std::move(bytes));
    case ColumnType::I64: return open_as<int64_t>(handle, std::move(bytes));
    case ColumnType::U64: return open_as<uint64_t>(handle, std::move(bytes));
    case ColumnType::F64: return open_as<double>(handle, std::move(bytes));
    case ColumnType::DateTime: return open_as<DateTime>(handle, std::move(bytes));
    case ColumnType::IpAddr: {
      Result<IpColumn> column = open_ip_column(std::move(bytes), handle.format_version, handle.num_rows);
      if (!column.ok()) return std::move(column).error();
      return DynamicColumn(handle.column_type, DynamicColumn::Variant(std::in_place_type<IpColumn>, std::move(column).value()));
    }
    case ColumnType::Bytes:
    case ColumnType::Str: {
      Result<DictionaryColumn> column = DictionaryColumn::open(std::move(bytes), handle.format_version, handle.num_rows);
      if (!column.ok()) return std::move(column).error();
      return DynamicColumn(handle.column_type,
                           DynamicColumn::Variant(std::in_place_type<DictionaryColumn>, std::move(column).value()));
    }
  }
  // Reached only when column_type holds a value outside the cases above.
  return SkarvelError::invalid_data("Invalid data");
}

}  // namespace skarvel::columnar
