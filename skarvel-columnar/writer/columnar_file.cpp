/*
 * Streams column bytes straight to the sink and keeps a running byte count, which turns each begin
 * and end pair into a range in the name table. The table grows in memory and goes out behind the
 * last column, followed by the footer. finish comes once, after the last end_column.
 */
#include "skarvel-columnar/writer/columnar_file.h"

#include <cstring>

namespace skarvel::columnar {

std::string column_key(std::string_view name, ColumnType type) {
  std::string key(name);
  key.push_back('\0');
  key.push_back(static_cast<char>(type));
  return key;
}

ColumnarFileWriter::ColumnarFileWriter(ByteSink& out) : out_(out), table_(table_bytes_, sstable::ValueKind::kRange) {
  table_bytes_.bytes.reserve(100'000);
}

void ColumnarFileWriter::begin_column(std::string_view name, ColumnType type) {
  key_ = column_key(name, type);
  column_start_ = written_;
}

Result<void> ColumnarFileWriter::write(std::span<const uint8_t> bytes) {
  SKARVEL_TRY(out_.write(bytes));
  written_ += bytes.size();
  return {};
}

Result<void> ColumnarFileWriter::end_column() {
  // The range is half open: columns of 10 and then 5 bytes get 0 to 10 and 10 to 15.
  return table_.insert(key_, sstable::ByteRange{column_start_, written_});
}

Result<void> ColumnarFileWriter::finish(uint32_t num_rows) {
  SKARVEL_TRY(table_.finish());
  SKARVEL_TRY(write(table_bytes_.bytes));
  uint8_t footer[kColumnarFooterLen];
  const uint64_t table_len = table_bytes_.bytes.size();
  std::memcpy(footer, &table_len, 8);  // little-endian hosts only (x86-64)
  std::memcpy(footer + 8, &num_rows, 4);
  std::memcpy(footer + 12, &kColumnarFormatVersion, 4);
  std::memcpy(footer + 16, &kColumnarMagic, 4);
  SKARVEL_TRY(write(footer));
  return out_.flush();
}

}  // namespace skarvel::columnar
