// What the codec modules share inside u64_based: the estimator each codec
// gives write_u64_values, its reader's open, and the value walk.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "skarvel-columnar/column_values/u64_based/u64_codecs.h"

namespace skarvel::columnar::detail {

// Sees the values once, a run at a time in order, then estimates; the
// writer may keep what that pass learnt for write_body.
class CodecEstimator {
 public:
  virtual ~CodecEstimator() = default;
  // `seen`: the statistics of every value observed so far, these included.
  virtual void observe(std::span<const uint64_t> values, const ValueStats& seen) = 0;
  virtual void finish() = 0;
  virtual std::optional<uint64_t> estimated_size(const ValueStats& stats) const = 0;
  // REQUIRES: `values` are the ones observed, `stats` theirs.
  virtual void write_body(const ValueStats& stats, const U64Source& values, std::vector<uint8_t>& out) const = 0;
};

std::unique_ptr<CodecEstimator> bitpacked_estimator();
std::unique_ptr<CodecEstimator> linear_estimator();
std::unique_ptr<CodecEstimator> blockwise_linear_estimator();

Result<std::shared_ptr<const ColumnValuesU64>> open_bitpacked(OwnedBytes body);
Result<std::shared_ptr<const ColumnValuesU64>> open_linear(OwnedBytes body);
Result<std::shared_ptr<const ColumnValuesU64>> open_blockwise_linear(OwnedBytes body);

// Calls f(first row, values) for every run of up to 512 values, in row
// order, every run but the last full: a full run is a block of
// BlockwiseLinear, and packs to whole bytes. f may overwrite the run.
template <typename F>
void for_each_run(const U64Source& values, F&& f) {
  uint64_t buf[512];
  const uint32_t n = values.num_vals();
  for (uint32_t first = 0; first < n;) {
    const uint32_t len = n - first < 512 ? n - first : 512;
    values.read(first, std::span<uint64_t>(buf, len));
    f(first, std::span<uint64_t>(buf, len));
    first += len;
  }
}

// Appends `values` bit-packed at `num_bits` (0 to 56, or 64; each value
// fits), from bit 0 of a new byte: packed_len(n, num_bits) bytes. Calls
// of a multiple of 8 values end on a byte, so a series of calls writes one
// bit stream, as a BitPacker fed value by value would.
void append_packed(std::span<const uint64_t> values, uint8_t num_bits, std::vector<uint8_t>& out);

// InvalidData unless `data` holds `rows` values of `num_bits`.
Result<void> check_packed_len(size_t data_len, uint64_t rows, uint8_t num_bits, const char* what);

}  // namespace skarvel::columnar::detail
