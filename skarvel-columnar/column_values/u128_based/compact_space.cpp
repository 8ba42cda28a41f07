/*
 * Stores u128 columns as bit-packed codes and answers lookups and range searches on them. When
 * writing, the sorted distinct values yield the gaps worth cutting; the ranges left over are
 * numbered consecutively from 1, and each value is written as its code, ahead of a footer that
 * lists the ranges. When reading, open rebuilds the ranges from the footer and checks each row's
 * code before it hands out a reader, and later lookups rely on that. Codes rise with the values,
 * so a search by value becomes a search for one interval of codes. Range bounds are inclusive
 * throughout.
 */
#include "skarvel-columnar/column_values/u128_based/compact_space.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <queue>

#include <fmt/format.h>

#include "skarvel-common/vint.h"

namespace skarvel::columnar {
namespace {

// The number of significant bits, 0 for 0. The halves are measured apart: 2^64 has a high half of
// 1 with 63 leading zeros, which gives 65.
uint32_t bits_of(u128 v) {
  const uint64_t high = static_cast<uint64_t>(v >> 64);
  if (high != 0) return 128 - static_cast<uint32_t>(std::countl_zero(high));
  return static_cast<uint32_t>(std::bit_width(static_cast<uint64_t>(v)));
}

SkarvelError corrupt(std::string what) { return SkarvelError::invalid_data("compact space: " + std::move(what)); }

}  // namespace

// Low 7-bit groups come first, and bit 7 marks the last byte rather than a continuation: 300
// becomes 0x2C 0x82, and 0 the single byte 0x80.
void VIntU128::serialize_into_vec(u128 v, std::vector<uint8_t>& out) {
  while (v >= 128) {
    out.push_back(static_cast<uint8_t>(v & 0x7F));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v | 0x80));
}

Result<u128> VIntU128::deserialize(ByteReader& reader) {
  u128 v = 0;
  for (unsigned shift = 0;; shift += 7) {
    if (reader.empty()) return SkarvelError::invalid_data("Reach end of buffer while reading VInt");
    const uint8_t b = reader.rest()[0];
    reader.consume(1);
    const u128 group = b & 0x7F;
    // The 19th byte holds the top 2 bits; anything past them is damage.
    if (shift > 126 || (shift == 126 && group > 3)) return corrupt("a VInt past 128 bits");
    // The check above must come first: it ends the loop before shift reaches 128, where shifting a
    // u128 is undefined.
    v |= group << shift;
    if (b & 0x80) return v;
  }
}

CompactSpace CompactSpace::from_gaps(std::vector<Gap> gaps) {
  std::sort(gaps.begin(), gaps.end(), [](const Gap& a, const Gap& b) { return a.start < b.start; });
  CompactSpace space;
  std::vector<RangeMapping>& r = space.ranges_;
  if (!gaps.empty()) {
    if (gaps.front().start > 0) r.push_back({0, gaps.front().start - 1, 0});
    for (size_t i = 0; i + 1 < gaps.size(); ++i) {
      SKARVEL_CHECK(gaps[i].end < gaps[i + 1].start, "overlapping or adjacent ranges detected");
      r.push_back({gaps[i].end + 1, gaps[i + 1].start - 1, 0});
    }
    if (gaps.back().end < kU128Max) r.push_back({gaps.back().end + 1, kU128Max, 0});
  }
  // Lookups take front() or back() of the ranges, so at least one must exist; without gaps it is
  // the value 0 alone, under code 1.
  if (r.empty()) r.push_back({0, 0, 0});
  uint32_t next = 1;
  for (RangeMapping& m : r) {
    m.compact_start = next;
    next = static_cast<uint32_t>(next + static_cast<uint32_t>(m.end - m.start) + 1);
  }
  return space;
}

// The last range starting at or below v is the only one that can hold it. A v below all ranges is
// tested against the first and fails there.
std::optional<uint32_t> CompactSpace::to_compact(u128 v) const {
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), v, [](u128 x, const RangeMapping& m) { return x < m.start; });
  const RangeMapping& m = it == ranges_.begin() ? ranges_.front() : *std::prev(it);
  if (v < m.start || v > m.end) return std::nullopt;
  return static_cast<uint32_t>(m.compact_start + static_cast<uint32_t>(v - m.start));
}

// Greedy choice of the gaps to leave out, widest first. `sorted` must ascend, as the unsigned
// differences would wrap otherwise. The space below the smallest and above the largest value is
// always cut.
CompactSpace choose_gaps(std::span<const u128> sorted, uint32_t num_vals) {
  if (sorted.empty()) return CompactSpace::from_gaps({});
  struct BySize {
    bool operator()(const Gap& a, const Gap& b) const { return a.end - a.start < b.end - b.start; }
  };
  std::priority_queue<Gap, std::vector<Gap>, BySize> candidates;
  for (size_t i = 0; i + 1 < sorted.size(); ++i) {
    // Runs of 1 or 2 missing values are never cut.
    if (sorted[i + 1] - sorted[i] > 3) candidates.push({sorted[i] + 1, sorted[i + 1] - 1});
  }
  const u128 min = sorted.front();
  const u128 max = sorted.back();
  std::vector<Gap> cut;
  if (min > 0) cut.push_back({0, min - 1});
  if (max < kU128Max) cut.push_back({max + 1, kU128Max});
  // The full span counts 2^128 values, which a u128 cannot hold, so kU128Max stands in there.
  u128 amplitude = (min == 0 && max == kU128Max) ? kU128Max : max - min + 1;
  uint32_t bits = bits_of(amplitude);
  std::vector<Gap> staged;
  u128 staged_sum = 0;
  while (!candidates.empty()) {
    const Gap g = candidates.top();
    candidates.pop();
    staged.push_back(g);
    staged_sum += g.end - g.start + 1;
    const uint32_t new_bits = bits_of(amplitude - staged_sum);
    // A gap that saves no bit by itself stays staged, since together with the next ones it may.
    if (new_bits == bits) continue;
    // Above 32 bits staged gaps are cut at any saving, because codes are u32. Below that the bits
    // saved over all values must exceed 36 per gap: two gaps that save one bit need more than 72
    // values.
    if (bits > 32 || 36 * uint64_t{staged.size()} < uint64_t{bits - new_bits} * num_vals) {
      cut.insert(cut.end(), staged.begin(), staged.end());
      staged.clear();
      amplitude -= staged_sum;
      staged_sum = 0;
      bits = new_bits;
    }
  }
  SKARVEL_CHECK(bits <= 32, "assertion failed: amplitude_bits <= 32");
  return CompactSpace::from_gaps(std::move(cut));
}

// Appends the value count, the codec byte, the packed codes, the footer and the footer's length.
// On an error the bytes already appended stay in `out`.
Result<void> write_compact_space_values(std::span<const u128> values, std::vector<uint8_t>& out) {
  std::vector<u128> distinct(values.begin(), values.end());
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  const uint32_t num_vals = static_cast<uint32_t>(values.size());
  const CompactSpace space = choose_gaps(distinct, num_vals);
  // A column without values keeps min = max = 0, which the single range holds.
  const u128 min = distinct.empty() ? 0 : distinct.front();
  const u128 max = distinct.empty() ? 0 : distinct.back();
  const std::optional<uint32_t> code_max = space.to_compact(max);
  SKARVEL_CHECK(code_max.has_value(), "could not convert max value to compact space");
  const RangeMapping& last = space.ranges().back();
  // Everything above max was cut, so max ends the last range and has the largest code. That makes
  // num_bits, taken from it, wide enough for each row: a largest code of 14 needs 4 bits.
  SKARVEL_CHECK(*code_max == static_cast<uint32_t>(last.compact_start + static_cast<uint32_t>(last.end - last.start)),
                "assertion failed: `(left == right)`: the largest code ends the last range");
  const uint8_t num_bits = static_cast<uint8_t>(std::bit_width(*code_max));

  VInt::serialize_into_vec(num_vals, out);
  out.push_back(kCompactSpaceCodec);
  BitPacker packer;
  for (const u128 v : values) {
    const std::optional<uint32_t> code = space.to_compact(v);
    if (!code) return SkarvelError::invalid_data("Could not convert value to compact_space. This is a bug.");
    packer.write(*code, num_bits, out);
  }
  packer.flush(out);
  const size_t footer_at = out.size();
  // Part of the footer: open skips these 8 bytes before it reads min, and they count in
  // footer_len.
  out.insert(out.end(), 8, 0);
  VIntU128::serialize_into_vec(min, out);
  VIntU128::serialize_into_vec(max, out);
  VInt::serialize_into_vec(num_vals, out);
  out.push_back(num_bits);
  VInt::serialize_into_vec(space.ranges().size(), out);
  u128 previous_end = 0;
  for (const RangeMapping& m : space.ranges()) {
    // Each start is stored relative to the previous inclusive end, then the length less one:
    // 10..20 and 100..102 are written as 10, 10, 80, 2.
    VIntU128::serialize_into_vec(m.start - previous_end, out);
    VIntU128::serialize_into_vec(m.end - m.start, out);
    previous_end = m.end;
  }
  const uint32_t footer_len = static_cast<uint32_t>(out.size() - footer_at);
  uint8_t len[4];
  std::memcpy(len, &footer_len, 4);
  out.insert(out.end(), len, len + 4);
  return {};
}

// Works from the end, since only the last 4 bytes tell where the footer begins. Whatever fails a
// check is returned as an error, and no reader is handed out.
Result<std::shared_ptr<const CompactSpaceReader>> CompactSpaceReader::open(OwnedBytes bytes) {
  if (bytes.len() < 4) return corrupt("fewer than 4 bytes");
  uint32_t footer_len;
  std::memcpy(&footer_len, bytes.data() + bytes.len() - 4, 4);
  if (footer_len > bytes.len() - 4) return corrupt("a footer longer than the bytes before it");
  const size_t footer_at = bytes.len() - 4 - footer_len;
  ByteReader r(bytes.as_slice().subspan(footer_at, footer_len));
  if (r.remaining() < 8) return SkarvelError::unexpected_eof("failed to fill whole buffer");
  r.consume(8);
  SKARVEL_ASSIGN_OR_RETURN(const u128 min_val, VIntU128::deserialize(r));
  SKARVEL_ASSIGN_OR_RETURN(const u128 max_val, VIntU128::deserialize(r));
  SKARVEL_ASSIGN_OR_RETURN(const u128 row_count, VIntU128::deserialize(r));
  if (row_count > UINT32_MAX) return corrupt("a row count past 32 bits");
  SKARVEL_ASSIGN_OR_RETURN(const uint8_t num_bits, r.read_u8());
  SKARVEL_ASSIGN_OR_RETURN(BitUnpacker unpacker, BitUnpacker::open(num_bits));
  SKARVEL_ASSIGN_OR_RETURN(const uint64_t num_ranges, VInt::deserialize(r));
  // Each range takes two bytes at least.
  if (num_ranges > r.remaining() / 2) return corrupt("more ranges than bytes");
  // r goes on reading the footer after this move, so moving an OwnedBytes has to leave the bytes
  // at their address.
  std::shared_ptr<CompactSpaceReader> reader(new CompactSpaceReader(std::move(bytes), unpacker));
  reader->min_val_ = min_val;
  reader->max_val_ = max_val;
  reader->row_count_ = static_cast<uint32_t>(row_count);
  reader->ranges_.reserve(num_ranges);
  u128 previous_last = 0;
  uint64_t next_code = 1;
  for (uint64_t k = 0; k < num_ranges; ++k) {
    SKARVEL_ASSIGN_OR_RETURN(const u128 gap, VIntU128::deserialize(r));
    SKARVEL_ASSIGN_OR_RETURN(const u128 length, VIntU128::deserialize(r));
    // Only the first range may start at distance 0, namely at the value 0; later on it would
    // repeat the previous end.
    if (k > 0 && gap == 0) return corrupt("ranges that overlap");
    const u128 first = previous_last + gap;
    const u128 last = first + length;
    // Unsigned sums wrap on overflow, so a result smaller than its operand reveals it.
    if (first < previous_last || last < first) return corrupt("a range past 128 bits");
    // Codes are 32 bits: a range holding more values is damage.
    if (length >= (u128{1} << 32) || next_code + static_cast<uint64_t>(length) > UINT32_MAX) {
      return corrupt("ranges holding more than 2^32 - 1 codes");
    }
    reader->ranges_.push_back({first, last, static_cast<uint32_t>(next_code)});
    next_code += static_cast<uint64_t>(length) + 1;
    previous_last = last;
  }
  // Views the reader's own bytes_, which keeps the codes alive as long as the reader.
  reader->codes_ = reader->bytes_.as_slice().subspan(0, footer_at);
  if (packed_len(reader->row_count_, num_bits) > reader->codes_.size()) {
    return corrupt("a code area shorter than its rows");
  }
  // A code outside the ranges would decode to no value of the column.
  const uint64_t last_code = next_code - 1;
  // Costs one pass over the rows, so that decode needs no check of its own. With no ranges
  // last_code is 0 and only a column without rows gets through.
  for (uint32_t row = 0; row < reader->row_count_; ++row) {
    const uint64_t code = reader->unpacker_.get(row, reader->codes_);
    if (code == 0 || code > last_code) return corrupt(fmt::format("row {} holds code {}, in no range", row, code));
  }
  return std::shared_ptr<const CompactSpaceReader>(std::move(reader));
}

// REQUIRES a code from 1 to last_code(). With ranges 10..20 and 100..102, code 13 falls in the
// range starting at code 12 and gives 100 + 1 = 101.
u128 CompactSpaceReader::decode(uint32_t code) const {
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), code,
                             [](uint32_t c, const CompactRange& m) { return c < m.compact_start; });
  const CompactRange& m = it == ranges_.begin() ? ranges_.front() : *std::prev(it);
  return m.first + (code - m.compact_start);
}

void CompactSpaceReader::get_batch(std::span<const uint32_t> rows, std::span<u128> out) const {
  SKARVEL_CHECK(rows.size() == out.size(), "CompactSpaceReader::get_batch: rows and out of equal lengths");
  for (size_t i = 0; i < rows.size(); ++i) out[i] = get_val(rows[i]);
}

void CompactSpaceReader::get_run(uint32_t first, std::span<u128> out) const {
  for (size_t i = 0; i < out.size(); ++i) out[i] = get_val(first + static_cast<uint32_t>(i));
}

std::vector<u128> CompactSpaceReader::iter_vals() const {
  std::vector<u128> out(row_count_);
  get_run(0, out);
  return out;
}

// REQUIRES at least one range; callers test ranges_ first.
uint32_t CompactSpaceReader::last_code() const {
  const CompactRange& m = ranges_.back();
  return m.compact_start + static_cast<uint32_t>(m.last - m.first);
}

// For a value in no range, ranges_below tells where it fell: with 10..20 and 100..102 it is 0 for
// 5, 1 for 50 and 2 for 200.
CompactSpaceReader::Position CompactSpaceReader::to_compact(u128 v) const {
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), v, [](u128 x, const CompactRange& m) { return x < m.first; });
  if (it == ranges_.begin()) return {false, 0, 0};  // below the first range
  const CompactRange& m = *std::prev(it);
  if (v <= m.last) return {true, static_cast<uint32_t>(m.compact_start + static_cast<uint32_t>(v - m.first)), 0};
  return {false, 0, static_cast<size_t>(it - ranges_.begin())};
}

// Moves a bound that lies in a gap inward to the nearest code, then searches the packed codes.
// With 10..20 and 100..102, the search 15..50 becomes codes 6 to 11, while 30..50 becomes 12 to 11
// and finds nothing.
void CompactSpaceReader::rows_in_value_range(u128 low, u128 high, uint32_t start, uint32_t end,
                                             std::vector<uint32_t>& out) const {
  out.clear();
  if (high < low || ranges_.empty()) return;
  end = std::min(end, row_count_);
  if (start >= end) return;
  const Position lo = to_compact(low);
  const Position hi = to_compact(high);
  uint64_t low_code;
  if (lo.in_range) {
    low_code = lo.code;
  } else {
    // The first code above the gap; nothing when no range lies above it.
    if (lo.ranges_below == ranges_.size()) return;
    low_code = ranges_[lo.ranges_below].compact_start;
  }
  uint64_t high_code;
  if (hi.in_range) {
    high_code = hi.code;
  } else {
    // No range lies below the upper bound, so the whole search is under the smallest value.
    if (hi.ranges_below == 0) return;
    const CompactRange& below = ranges_[hi.ranges_below - 1];
    high_code = below.compact_start + static_cast<uint32_t>(below.last - below.first);
  }
  // Both bounds in one gap: no value lies between them.
  if (low_code > high_code) return;
  unpacker_.get_ids_for_value_range(low_code, high_code, start, end, codes_, out);
}

void CompactSpaceReader::rows_in_code_range(uint64_t low, uint64_t high, uint32_t start, uint32_t end,
                                            std::vector<uint32_t>& out) const {
  out.clear();
  if (high < low || ranges_.empty()) return;
  // Codes outside the column's span hold no row: clip to it, then search by value.
  low = std::max<uint64_t>(low, 1);
  // Clipping also has to precede the casts below, which would cut a 64-bit bound down to its low
  // 32 bits.
  high = std::min<uint64_t>(high, last_code());
  if (low > high) return;
  // Codes have no holes between 1 and last_code(), so both decode to values inside ranges and map
  // back to the same codes.
  rows_in_value_range(decode(static_cast<uint32_t>(low)), decode(static_cast<uint32_t>(high)), start, end, out);
}

Result<std::shared_ptr<const CompactSpaceReader>> open_u128_values(OwnedBytes value_bytes) {
  ByteReader r(value_bytes.as_slice());
  // The count is read only to step over it; the reader takes its row count from the footer.
  SKARVEL_TRY(VInt::deserialize(r));
  if (r.empty()) return SkarvelError::unexpected_eof("failed to fill whole buffer");
  const uint8_t code = r.rest()[0];
  if (code != kCompactSpaceCodec) return SkarvelError::invalid_data(fmt::format("Unknown code `{}.`", code));
  // The codec byte was looked at but not consumed, hence the 1.
  const size_t at = r.position() + 1;
  return CompactSpaceReader::open(value_bytes.slice(at, value_bytes.len()));
}

}  // namespace skarvel::columnar
