/*
 * Turns an operation log into the stored bytes of an address column and opens those bytes again.
 * Writing replays the log into an index and a dense list of values, then appends the index, the
 * values and the index length, in that order. Opening splits the bytes, opens the codec and
 * compares its row count with the index. The view as codes opens the addresses first, so it passes
 * the same checks, then wraps the same reader.
 */
#include "skarvel-columnar/column_values/u128_based/ip_column.h"

#include "skarvel-columnar/column.h"
#include "skarvel-columnar/column_operation.h"
#include "skarvel-columnar/replay_values.h"

namespace skarvel::columnar {
namespace {

uint64_t code_or_clipped(const CompactSpaceReader& r, u128 v) {
  const CompactSpaceReader::Position p = r.to_compact(v);
  if (p.in_range) return p.code;
  // Damaged footers only: the nearest code.
  return p.ranges_below == 0 || r.ranges().empty() ? 1 : r.ranges()[p.ranges_below - 1].compact_start;
}

}  // namespace

Result<void> write_ip_addr_column(Cardinality cardinality, uint32_t num_docs, std::span<const uint8_t> log,
                                  ColumnWriteBuffers& buffers, std::vector<uint8_t>& out) {
  ColumnOpReader reader(log);
  struct Op {
    bool new_doc;
    uint32_t doc;
    u128 value;
  };
  std::vector<u128> values;
  const ColumnIndexSource source = replay_values(cardinality, num_docs, buffers, values, [&]() -> std::optional<Op> {
    const auto op = reader.next_ip();
    if (!op) return std::nullopt;
    // Widened before the shift, since shifting a 64-bit half by 64 is undefined; the high half on
    // top makes numeric order compare it first.
    return Op{op->new_doc, op->doc, (u128{op->high} << 64) | op->low};
  });
  const uint32_t index_len = write_column_index(source, out);
  SKARVEL_TRY(write_compact_space_values(values, out));
  // Last, so that a reader can find where index and values meet from the end of the bytes.
  append_u32(out, index_len);
  return {};
}

// The base is initialised before reader_, so the bounds are read while `reader` still holds its
// pointer.
CompactCodes::CompactCodes(std::shared_ptr<const CompactSpaceReader> reader)
    : ColumnValuesU64(code_or_clipped(*reader, reader->min_val()), code_or_clipped(*reader, reader->max_val()),
                      reader->row_count()),
      reader_(std::move(reader)) {}

Result<IpColumn> open_ip_column(OwnedBytes bytes, uint32_t format_version, uint32_t num_docs) {
  SKARVEL_ASSIGN_OR_RETURN(ColumnParts parts, split_column(std::move(bytes), format_version));
  SKARVEL_ASSIGN_OR_RETURN(std::shared_ptr<const CompactSpaceReader> values, open_u128_values(std::move(parts.values)));
  SKARVEL_TRY(check_value_count(parts.index, values->row_count(), num_docs));
  return IpColumn{std::move(parts.index), std::move(values)};
}

Result<Column<uint64_t>> open_ip_column_as_u64(OwnedBytes bytes, uint32_t format_version, uint32_t num_docs) {
  SKARVEL_ASSIGN_OR_RETURN(IpColumn c, open_ip_column(std::move(bytes), format_version, num_docs));
  auto codes = std::make_shared<const CompactCodes>(std::move(c.values));
  return Column<uint64_t>(std::move(c.index), ColumnValues<uint64_t>(std::move(codes)));
}

}  // namespace skarvel::columnar
