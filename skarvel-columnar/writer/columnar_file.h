// The columnar file: every column's bytes back to back, the column-name
// table (a sorted-string table of "name 0x00 type-code" keys whose values
// are the columns' byte ranges), then the 20-byte footer: u64 table length,
// u32 number of rows, u32 format version 2, u32 magic 0x42777102.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "skarvel-columnar/column_type.h"
#include "skarvel-common/error.h"
#include "skarvel-fst/raw/build.h"
#include "skarvel-sstable/writer.h"

namespace skarvel::columnar {

inline constexpr uint32_t kColumnarMagic = 0x42777102;
inline constexpr uint32_t kColumnarFormatVersion = 2;
inline constexpr size_t kColumnarFooterLen = 20;

// The key of a column in the name table.
std::string column_key(std::string_view name, ColumnType type);

class ColumnarFileWriter {
 public:
  // Writes into `out`, which must outlive the writer.
  explicit ColumnarFileWriter(ByteSink& out);

  // One column: begin, its bytes, end. Columns come in key order.
  void begin_column(std::string_view name, ColumnType type);
  Result<void> write(std::span<const uint8_t> bytes);
  Result<void> end_column();
  // The name table and the footer, then a flush. The writer is spent.
  Result<void> finish(uint32_t num_rows);

 private:
  ByteSink& out_;
  uint64_t written_ = 0;
  VecSink table_bytes_;
  sstable::SSTableWriter table_;
  std::string key_;
  uint64_t column_start_ = 0;
};

}  // namespace skarvel::columnar
