// IP address columns: the column index, the 128-bit values in the
// compact-space codec, and the index's length as a u32. Written from the
// column's operation log; opened as addresses, or as their codes (the
// column's 64-bit view, whose order is the addresses' order).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "skarvel-columnar/column.h"
#include "skarvel-columnar/column_index/column_index.h"
#include "skarvel-columnar/column_type.h"
#include "skarvel-columnar/column_values/column_values.h"
#include "skarvel-columnar/column_values/u128_based/compact_space.h"
#include "skarvel-columnar/writer/serialize_column.h"
#include "skarvel-common/error.h"
#include "skarvel-common/owned_bytes.h"

namespace skarvel::columnar {

// Appends the column replayed from `log`.
Result<void> write_ip_addr_column(Cardinality cardinality, uint32_t num_docs, std::span<const uint8_t> log,
                                  ColumnWriteBuffers& buffers, std::vector<uint8_t>& out);

// The codes of a compact-space column as 64-bit values: every value read,
// bound and search in codes, never decoding an address but the two bounds
// of a search.
class CompactCodes final : public ColumnValuesU64 {
 public:
  explicit CompactCodes(std::shared_ptr<const CompactSpaceReader> reader);
  uint64_t get_val(uint32_t row) const override { return reader_->get_code(row); }
  void rows_in_value_range(uint64_t low, uint64_t high, uint32_t start, uint32_t end,
                           std::vector<uint32_t>& out) const override {
    reader_->rows_in_code_range(low, high, start, end, out);
  }
  const CompactSpaceReader& reader() const { return *reader_; }

 private:
  std::shared_ptr<const CompactSpaceReader> reader_;
};

struct IpColumn {
  ColumnIndex index;
  std::shared_ptr<const CompactSpaceReader> values;
};

// Opens the column's bytes. InvalidData for bytes shorter than the trailing
// u32, an index length past them, and values fewer or more than the index
// refers to; the index's and the codec's own refusals besides.
Result<IpColumn> open_ip_column(OwnedBytes bytes, uint32_t format_version, uint32_t num_docs);
// The same column as its codes.
Result<Column<uint64_t>> open_ip_column_as_u64(OwnedBytes bytes, uint32_t format_version, uint32_t num_docs);

}  // namespace skarvel::columnar
