// Bitpacked: (value - min) / gcd at the width of the amplitude.
#include <fmt/format.h>

#include "skarvel-bitpacker/bitpacker.h"
#include "skarvel-columnar/column_values/u64_based/codecs_internal.h"
#include "skarvel-columnar/column_values/u64_based/line.h"

namespace skarvel::columnar::detail {
namespace {

// The size follows from the statistics alone, so the observing pass keeps nothing and write_body
// reads the values again.
class BitpackedEstimator final : public CodecEstimator {
 public:
  void observe(std::span<const uint64_t>, const ValueStats&) override {}
  void finish() override {}
  // For example, 1000 rows at 3 bits add 375 bytes to the serialized statistics.
  std::optional<uint64_t> estimated_size(const ValueStats& stats) const override {
    return stats.serialized_len() + packed_len(stats.num_rows, packed_bit_width(stats.amplitude()));
  }
  void write_body(const ValueStats& stats, const U64Source& values, std::vector<uint8_t>& out) const override {
    stats.serialize(out);
    const uint8_t w = packed_bit_width(stats.amplitude());
    const DividerU64 div(stats.gcd);
    const uint64_t min = stats.min;
    // A full run of 512 values fills w * 64 whole bytes, so the next run continues the same bit
    // stream and a row's position depends only on its number and w.
    for_each_run(values, [&](uint32_t, std::span<uint64_t> run) {
      // Exact, as the gcd divides every difference: with min 10 and gcd 5, value 25 is stored as
      // 3. Only the walk's own buffer is overwritten.
      for (uint64_t& v : run) v = div.divide(v - min);
      append_packed(run, w, out);
    });
  }
};

class BitpackedReader final : public ColumnValuesU64 {
 public:
  // The width is not stored by itself: it is derived from the statistics just as write_body
  // derives it, and the two must stay the same.
  BitpackedReader(const ValueStats& stats, OwnedBytes data)
      : ColumnValuesU64(stats.min, stats.max, stats.num_rows),
        data_(std::move(data)),
        gcd_(stats.gcd),
        unpacker_(packed_bit_width(stats.amplitude())) {}

  uint64_t get_val(uint32_t row) const override { return min_val() + gcd_ * unpacker_.get(row, data_.as_slice()); }

  void get_batch(std::span<const uint32_t> rows, std::span<uint64_t> out) const override {
    SKARVEL_CHECK(rows.size() == out.size(), "assertion failed: indexes.len() == output.len()");
    const std::span<const uint8_t> data = data_.as_slice();
    const uint64_t min = min_val();
    size_t i = 0;
    for (; i + 4 <= rows.size(); i += 4) {
      out[i] = min + gcd_ * unpacker_.get(rows[i], data);
      out[i + 1] = min + gcd_ * unpacker_.get(rows[i + 1], data);
      out[i + 2] = min + gcd_ * unpacker_.get(rows[i + 2], data);
      out[i + 3] = min + gcd_ * unpacker_.get(rows[i + 3], data);
    }
    for (; i < rows.size(); ++i) out[i] = min + gcd_ * unpacker_.get(rows[i], data);
  }

  void get_run(uint32_t first, std::span<uint64_t> out) const override {
    const std::span<const uint8_t> data = data_.as_slice();
    const uint64_t min = min_val();
    for (size_t i = 0; i < out.size(); ++i) out[i] = min + gcd_ * unpacker_.get(first + i, data);
  }

  // Moves the bounds into the stored form, so rows are matched on their packed numbers without
  // decoding.
  void rows_in_value_range(uint64_t low, uint64_t high, uint32_t start, uint32_t end,
                           std::vector<uint32_t>& out) const override {
    out.clear();
    const uint32_t stop = end < row_count() ? end : row_count();
    // A `high` below the minimum must leave here, or the subtraction for `hi` would wrap to a huge
    // bound.
    if (low > high || high < min_val() || start >= stop) return;
    const uint64_t lo = low > min_val() ? low - min_val() : 0;
    const uint64_t hi = high - min_val();
    const DividerU64 div(gcd_);
    uint64_t plo = div.divide(lo);
    // The low bound rounds up and the high one down. With min 10 and gcd 5, [17, 32] gives lo 7
    // and hi 22, so stored 2 to 4, the values 20 to 30.
    if (plo * gcd_ != lo) ++plo;
    const uint64_t phi = div.divide(hi);
    // Bounds that fall between two multiples hold nothing: [11, 14] there gives 1 and 0.
    if (plo > phi) return;
    unpacker_.get_ids_for_value_range(plo, phi, start, stop, data_.as_slice(), out);
  }

 private:
  OwnedBytes data_;
  uint64_t gcd_;
  BitUnpacker unpacker_;
};

}  // namespace

std::unique_ptr<CodecEstimator> bitpacked_estimator() { return std::make_unique<BitpackedEstimator>(); }

Result<std::shared_ptr<const ColumnValuesU64>> open_bitpacked(OwnedBytes body) {
  ByteReader reader(body.as_slice());
  SKARVEL_ASSIGN_OR_RETURN(const ValueStats stats, ValueStats::deserialize(reader));
  // Drops the statistics, because the reader counts row 0 from the first byte of its data.
  body.advance(reader.position());
  // Checked once here, since the reader's methods don't compare rows with the data length.
  SKARVEL_TRY(check_packed_len(body.len(), stats.num_rows, packed_bit_width(stats.amplitude()), "bitpacked values"));
  return std::shared_ptr<const ColumnValuesU64>(std::make_shared<BitpackedReader>(stats, std::move(body)));
}

}  // namespace skarvel::columnar::detail
