/*
 * Packs many sub-files into one file and finds them again by field and index. The writer notes the
 * running byte count at each registration, so data streams straight through and the table follows
 * at close. The reader works backwards from the end: table length, table, then the data before it.
 * It turns the stored deltas into start and end pairs once, and lookups only slice.
 */
#include "skarvel/src/directory/composite_file.h"

#include <algorithm>

#include "skarvel-common/byte_reader.h"
#include "skarvel-common/vint.h"

namespace skarvel {

CompositeWrite& CompositeWrite::for_field_with_idx(uint32_t field, uint64_t idx) {
  const FileAddr addr{field, idx};
  for (const auto& [a, offset] : entries_) SKARVEL_CHECK(!(a == addr), "a composite sub-file registered twice");
  // written_ never decreases, so entries_ stays in offset order, which the unsigned deltas in
  // close() rely on.
  entries_.emplace_back(addr, written_);
  return *this;
}

Result<void> CompositeWrite::write_all(std::span<const uint8_t> bytes) {
  SKARVEL_TRY(writer_.write_all(bytes));
  written_ += bytes.size();
  return {};
}

Result<void> CompositeWrite::close() {
  std::vector<uint8_t> table;
  VInt::serialize_into_vec(entries_.size(), table);
  uint64_t previous = 0;
  for (const auto& [addr, offset] : entries_) {
    // Starts of 0, 100 and 250 are stored as 0, 100 and 150.
    VInt::serialize_into_vec(offset - previous, table);
    previous = offset;
    for (int i = 0; i < 4; ++i) table.push_back(static_cast<uint8_t>(addr.field >> (8 * i)));
    VInt::serialize_into_vec(addr.idx, table);
  }
  // Taken before the four length bytes are appended, so it covers the table alone, as open()
  // expects.
  const auto table_len = static_cast<uint32_t>(table.size());
  for (int i = 0; i < 4; ++i) table.push_back(static_cast<uint8_t>(table_len >> (8 * i)));
  SKARVEL_TRY(writer_.write_all(table));
  return writer_.terminate();
}

Result<CompositeFile> CompositeFile::open(const FileSlice& file) {
  const size_t len = file.len();
  if (len < 4) return SkarvelError::invalid_data("Composite file is smaller than its table length.");
  SKARVEL_ASSIGN_OR_RETURN(const OwnedBytes len_bytes, file.read_bytes_range(len - 4, len));
  ByteReader len_reader(len_bytes.as_slice());
  SKARVEL_ASSIGN_OR_RETURN(const uint32_t table_len, len_reader.read_u32_le());
  // Checked before the subtraction below, which would otherwise wrap.
  if (table_len > len - 4) return SkarvelError::invalid_data("Composite file table runs past the file.");
  const uint64_t table_start = len - 4 - table_len;
  SKARVEL_ASSIGN_OR_RETURN(const OwnedBytes table_bytes, file.read_bytes_range(table_start, len - 4));
  ByteReader reader(table_bytes.as_slice());
  SKARVEL_ASSIGN_OR_RETURN(const uint64_t n, VInt::deserialize(reader));
  std::vector<std::pair<FileAddr, uint64_t>> entries;
  // Each entry takes at least 6 bytes: a damaged count reserves no more.
  entries.reserve(std::min<uint64_t>(n, reader.remaining() / 6));
  // Stays at or below table_start, so the bound check in the loop cannot wrap either.
  uint64_t offset = 0;
  for (uint64_t i = 0; i < n; ++i) {
    SKARVEL_ASSIGN_OR_RETURN(const uint64_t delta, VInt::deserialize(reader));
    if (reader.remaining() < 4) return SkarvelError::unexpected_eof("failed to fill whole buffer");
    SKARVEL_ASSIGN_OR_RETURN(const uint32_t field, reader.read_u32_le());
    SKARVEL_ASSIGN_OR_RETURN(const uint64_t idx, VInt::deserialize(reader));
    // A delta is never negative, so only a sum that wraps or passes the
    // table's start breaks the order.
    if (delta > table_start - offset) return SkarvelError::invalid_data("Composite file offset past its table.");
    offset += delta;
    entries.emplace_back(FileAddr{field, idx}, offset);
  }
  Table table;
  for (size_t i = 0; i < entries.size(); ++i) {
    // A sub-file ends where the next one starts, and the last ends at the table. Starts 0, 100,
    // 250 with the table at 300 give lengths 100, 150 and 50; equal starts give an empty sub-file.
    const uint64_t end = i + 1 < entries.size() ? entries[i + 1].second : table_start;
    table[entries[i].first] = {entries[i].second, end};  // a later duplicate wins
  }
  return CompositeFile(file.slice_to(table_start), std::move(table));
}

std::optional<FileSlice> CompositeFile::open_read_with_idx(uint32_t field, uint64_t idx) const {
  const auto it = table_.find(FileAddr{field, idx});
  if (it == table_.end()) return std::nullopt;
  return data_.slice(it->second.first, it->second.second);
}

}  // namespace skarvel
