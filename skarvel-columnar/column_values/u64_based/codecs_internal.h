// What the codec modules share inside u64_based: the estimator each codec
// gives write_u64_values, its reader's open, and the value walk.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "skarvel-columnar/column_values/u64_based/u64_codecs.h"

namespace skarvel::columnar::detail {

class CodecEstimator {
 public:
  virtual ~CodecEstimator() = default;
  virtual void observe(uint64_t v) = 0;
  virtual void finish() = 0;
  virtual std::optional<uint64_t> estimated_size(const ValueStats& stats) const = 0;
  virtual void write_body(const ValueStats& stats, const U64Source& values, std::vector<uint8_t>& out) const = 0;
};

std::unique_ptr<CodecEstimator> bitpacked_estimator();
std::unique_ptr<CodecEstimator> linear_estimator();
std::unique_ptr<CodecEstimator> blockwise_linear_estimator();

Result<std::shared_ptr<const ColumnValuesU64>> open_bitpacked(OwnedBytes body);
Result<std::shared_ptr<const ColumnValuesU64>> open_linear(OwnedBytes body);
Result<std::shared_ptr<const ColumnValuesU64>> open_blockwise_linear(OwnedBytes body);

// Calls f(row, value) for every value, in row order, reading runs of 256.
template <typename F>
void for_each_value(const U64Source& values, F&& f) {
  uint64_t buf[256];
  const uint32_t n = values.num_vals();
  for (uint32_t first = 0; first < n;) {
    const uint32_t len = n - first < 256 ? n - first : 256;
    values.read(first, std::span<uint64_t>(buf, len));
    for (uint32_t i = 0; i < len; ++i) f(first + i, buf[i]);
    first += len;
  }
}

// InvalidData unless `data` holds `rows` values of `num_bits`.
Result<void> check_packed_len(size_t data_len, uint64_t rows, uint8_t num_bits, const char* what);

}  // namespace skarvel::columnar::detail
