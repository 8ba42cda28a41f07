// BlockwiseLinear: per block of 512 rows a line over (value - min) / gcd
// and the residuals at the block's own width, in one bit stream; the
// blocks' lines and widths after it, and their byte length last.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "skarvel-bitpacker/bitpacker.h"
#include "skarvel-columnar/column_values/u64_based/codecs_internal.h"
#include "skarvel-columnar/column_values/u64_based/line.h"

namespace skarvel::columnar::detail {
namespace {

constexpr uint32_t kBlockLen = 512;

// The gain of dividing by the gcd that the estimate assumes, computed as
// the stored files' writer always has: in single precision.
uint64_t gcd_gain(uint64_t gcd, uint32_t num_rows) {
  const float gain = std::floor(std::log2(static_cast<float>(gcd))) * static_cast<float>(num_rows) * 0.125f;
  if (!(gain > 0)) return 0;
  if (gain >= 18446744073709551616.0f) return UINT64_MAX;
  return static_cast<uint64_t>(gain);
}

// The estimate fits each block's line on the values themselves. With a gcd
// of 1 the written line of a block of two values or more is that line
// shifted down by the minimum (such a fit depends on differences only) and
// the residuals are the same, so the estimate packs them as it goes, and a
// write with a gcd of 1 takes that data area as it is: the values are not
// read again. A single value's line is 0, 0 whatever the value, so a last
// block of one value is packed again, against the minimum. The packed data
// is dropped (and the write reads the values again) once it outgrows the
// bitpacked body of the values seen so far, which then wins in all
// likelihood: it never holds more than that body and one block (or run).
class BlockwiseLinearEstimator final : public CodecEstimator {
 public:
  void observe(std::span<const uint64_t> values, const ValueStats& seen) override {
    amplitude_seen_ = seen.max - seen.min;
    if (buffered_ == 0 && values.size() == kBlockLen) {  // a whole block, fit where it lies
      measure(values);
      return;
    }
    while (!values.empty()) {
      const size_t k = std::min<size_t>(values.size(), kBlockLen - buffered_);
      std::copy_n(values.begin(), k, buffer_ + buffered_);
      buffered_ += static_cast<uint32_t>(k);
      values = values.subspan(k);
      if (buffered_ == kBlockLen) flush();
    }
  }
  void finish() override {
    if (buffered_ != 0) flush();
  }
  std::optional<uint64_t> estimated_size(const ValueStats& stats) const override {
    uint64_t size = stats.serialized_len() + meta_size_ + data_size_ + 4;
    if (stats.gcd >= 2) {
      const uint64_t gain = gcd_gain(stats.gcd, stats.num_rows);
      size = gain >= size ? 0 : size - gain;
    }
    return size;
  }
  void write_body(const ValueStats& stats, const U64Source& values, std::vector<uint8_t>& out) const override {
    const uint32_t n = values.num_vals();
    SKARVEL_CHECK(fits_.size() == (uint64_t{n} + kBlockLen - 1) / kBlockLen && rows_ == n,
                  "blockwise linear writes the values it observed");
    stats.serialize(out);
    std::vector<uint8_t> metas;
    const auto add_meta = [&](const Line& line, uint8_t w) {
      line.serialize(metas);
      metas.push_back(w);
    };
    if (stats.gcd == 1 && packed_) {
      const bool single = n % kBlockLen == 1;
      const size_t blocks = fits_.size() - (single ? 1 : 0);
      out.insert(out.end(), data_.begin(), data_.end() - (single ? packed_len(1, fits_.back().num_bits) : 0));
      for (size_t b = 0; b < blocks; ++b) {
        add_meta(Line{fits_[b].line.slope, fits_[b].line.intercept - stats.min}, fits_[b].num_bits);
      }
      if (single) {
        const uint64_t r = single_ - stats.min;
        const uint8_t w = packed_bit_width(r);
        append_packed(std::span<const uint64_t>(&r, 1), w, out);
        add_meta(Line{}, w);
      }
    } else {
      const DividerU64 div(stats.gcd);
      for_each_run(values, [&](uint32_t, std::span<uint64_t> ys) {
        for (uint64_t& y : ys) y = div.divide(y - stats.min);
        Line line;
        uint64_t residuals[kBlockLen];
        const std::span<uint64_t> rs(residuals, ys.size());
        const uint8_t w = packed_bit_width(Line::fit(ys, line, rs));
        append_packed(rs, w, out);
        add_meta(line, w);
      });
    }
    out.insert(out.end(), metas.begin(), metas.end());
    const uint32_t meta_len = static_cast<uint32_t>(metas.size());
    const auto* p = reinterpret_cast<const uint8_t*>(&meta_len);
    out.insert(out.end(), p, p + 4);
  }

 private:
  struct BlockFit {
    Line line;  // over the values as they are
    uint8_t num_bits;
  };
  void measure(std::span<const uint64_t> block) {
    BlockFit fit;
    uint64_t residuals[kBlockLen];
    fit.num_bits = packed_bit_width(Line::fit(block, fit.line, std::span<uint64_t>(residuals, block.size())));
    data_size_ += packed_len(block.size(), fit.num_bits);
    meta_size_ += 1 + fit.line.serialized_len();
    fits_.push_back(fit);
    rows_ += static_cast<uint32_t>(block.size());
    if (block.size() == 1) single_ = block[0];
    if (!packed_) return;
    append_packed(std::span<const uint64_t>(residuals, block.size()), fit.num_bits, data_);
    if (data_.size() > packed_len(rows_, packed_bit_width(amplitude_seen_))) {
      packed_ = false;
      data_ = {};
    }
  }
  void flush() {
    measure(std::span<const uint64_t>(buffer_, buffered_));
    buffered_ = 0;
  }
  uint64_t buffer_[kBlockLen];
  uint32_t buffered_ = 0;
  std::vector<BlockFit> fits_;
  uint64_t data_size_ = 0;
  uint64_t meta_size_ = 0;
  // The values measured so far and the data area of their residuals;
  // the amplitude (without the gcd) of the values observed so far.
  uint32_t rows_ = 0;
  uint64_t amplitude_seen_ = 0;
  uint64_t single_ = 0;  // the value of a block of one
  bool packed_ = true;
  std::vector<uint8_t> data_;
};

struct LinearBlock {
  Line line;
  BitUnpacker unpacker;
  uint64_t data_start;
};

class BlockwiseLinearReader final : public ColumnValuesU64 {
 public:
  BlockwiseLinearReader(const ValueStats& stats, std::vector<LinearBlock> blocks, OwnedBytes data)
      : ColumnValuesU64(stats.min, stats.max, stats.num_rows),
        blocks_(std::move(blocks)),
        data_(std::move(data)),
        gcd_(stats.gcd) {}

  uint64_t get_val(uint32_t row) const override {
    const LinearBlock& b = blocks_[row >> 9];
    const uint32_t x = row & (kBlockLen - 1);
    return decode(b, x, data_.as_slice().subspan(b.data_start));
  }

  void get_batch(std::span<const uint32_t> rows, std::span<uint64_t> out) const override {
    SKARVEL_CHECK(rows.size() == out.size(), "assertion failed: indexes.len() == output.len()");
    const std::span<const uint8_t> data = data_.as_slice();
    for (size_t i = 0; i < rows.size(); ++i) {
      const LinearBlock& b = blocks_[rows[i] >> 9];
      out[i] = decode(b, rows[i] & (kBlockLen - 1), data.subspan(b.data_start));
    }
  }

  // A block at a time: its line, width and area looked up once, and held
  // in locals, which the stores to `out` cannot alias.
  void get_run(uint32_t first, std::span<uint64_t> out) const override {
    const std::span<const uint8_t> data = data_.as_slice();
    const uint64_t min = min_val();
    const uint64_t gcd = gcd_;
    for (size_t i = 0; i < out.size();) {
      const uint32_t row = first + static_cast<uint32_t>(i);
      const LinearBlock& b = blocks_[row >> 9];
      const Line line = b.line;
      const BitUnpacker unpacker = b.unpacker;
      const uint32_t x = row & (kBlockLen - 1);
      const size_t n = std::min<size_t>(out.size() - i, kBlockLen - x);
      const std::span<const uint8_t> area = data.subspan(b.data_start);
      uint64_t* dst = out.data() + i;
      // The slope part by addition: x * slope wraps the same way.
      uint64_t slope_x = uint64_t{x} * line.slope;
      if (gcd == 1) {  // the common case, without the multiply
        for (uint32_t k = 0; k < n; ++k, slope_x += line.slope) {
          dst[k] = min + line.intercept + static_cast<uint64_t>(static_cast<int64_t>(slope_x) >> 32) +
                   unpacker.get(x + k, area);
        }
      } else {
        for (uint32_t k = 0; k < n; ++k) dst[k] = min + gcd * (line.at(x + k) + unpacker.get(x + k, area));
      }
      i += n;
    }
  }

  // A block at a time: a block whose line and width keep every value
  // outside [low, high] is passed over, one that keeps them all inside is
  // taken whole, and only the rest are decoded, without a virtual call a row.
  void rows_in_value_range(uint64_t low, uint64_t high, uint32_t start, uint32_t end,
                           std::vector<uint32_t>& out) const override {
    out.clear();
    end = std::min(end, row_count());
    if (low > high) return;
    const std::span<const uint8_t> data = data_.as_slice();
    for (uint32_t row = start; row < end;) {
      const LinearBlock& b = blocks_[row >> 9];
      const uint32_t x = row & (kBlockLen - 1);
      const uint32_t n = std::min<uint32_t>(end - row, kBlockLen - x);
      const std::optional<std::pair<uint64_t, uint64_t>> held = value_bounds(b, x, x + n - 1);
      if (held && (held->second < low || held->first > high)) {
        row += n;
        continue;
      }
      if (held && low <= held->first && held->second <= high) {
        for (uint32_t k = 0; k < n; ++k) out.push_back(row + k);
        row += n;
        continue;
      }
      const std::span<const uint8_t> area = data.subspan(b.data_start);
      for (uint32_t k = 0; k < n; ++k) {
        const uint64_t v = decode(b, x + k, area);
        if (low <= v && v <= high) out.push_back(row + k);
      }
      row += n;
    }
  }

 private:
  // The smallest and largest value rows xa..xb of a block can hold: its
  // line at both ends (monotone there while x * slope cannot wrap) plus
  // every residual its width allows, when that sum stays within [0, 2^64)
  // so that no wrap hides a value; none otherwise, and the rows are decoded.
  std::optional<std::pair<uint64_t, uint64_t>> value_bounds(const LinearBlock& b, uint32_t xa, uint32_t xb) const {
    using i128 = __int128;
    const int64_t slope = static_cast<int64_t>(b.line.slope);
    constexpr int64_t kSteepest = std::numeric_limits<int64_t>::max() / kBlockLen;
    if (slope > kSteepest || slope < -kSteepest) return std::nullopt;
    const auto line_at = [&](uint32_t x) { return i128{b.line.intercept} + ((i128{x} * slope) >> 32); };
    const i128 at_a = line_at(xa), at_b = line_at(xb);
    const i128 lowest = std::min(at_a, at_b);
    const uint8_t bits = b.unpacker.num_bits();
    const i128 widest = bits >= 64 ? i128{std::numeric_limits<uint64_t>::max()} : (i128{1} << bits) - 1;
    const i128 highest = std::max(at_a, at_b) + widest;
    if (lowest < 0 || highest > i128{std::numeric_limits<uint64_t>::max()}) return std::nullopt;
    // The stored values lie within the column's own bounds; below 2^64,
    // gcd x highest fits 128 bits unsigned.
    using u128 = unsigned __int128;
    const u128 top = max_val();
    const u128 lo = std::min(u128{min_val()} + u128{gcd_} * static_cast<u128>(lowest), top);
    const u128 hi = std::min(u128{min_val()} + u128{gcd_} * static_cast<u128>(highest), top);
    return std::pair<uint64_t, uint64_t>{static_cast<uint64_t>(lo), static_cast<uint64_t>(hi)};
  }

  uint64_t decode(const LinearBlock& b, uint32_t x, std::span<const uint8_t> area) const {
    return min_val() + gcd_ * (b.line.at(x) + b.unpacker.get(x, area));
  }

  std::vector<LinearBlock> blocks_;
  OwnedBytes data_;
  uint64_t gcd_;
};

}  // namespace

std::unique_ptr<CodecEstimator> blockwise_linear_estimator() { return std::make_unique<BlockwiseLinearEstimator>(); }

Result<std::shared_ptr<const ColumnValuesU64>> open_blockwise_linear(OwnedBytes body) {
  ByteReader reader(body.as_slice());
  SKARVEL_ASSIGN_OR_RETURN(const ValueStats stats, ValueStats::deserialize(reader));
  body.advance(reader.position());
  if (body.len() < 4) return SkarvelError::invalid_data("blockwise linear values end before their metadata length");
  uint32_t meta_len;
  std::memcpy(&meta_len, body.data() + body.len() - 4, 4);
  if (meta_len > body.len() - 4) {
    return SkarvelError::invalid_data(fmt::format("blockwise linear metadata of {} bytes in {}", meta_len, body.len() - 4));
  }
  const size_t data_len = body.len() - 4 - meta_len;
  ByteReader metas(body.as_slice().subspan(data_len, meta_len));
  const uint32_t num_blocks = static_cast<uint32_t>((uint64_t{stats.num_rows} + kBlockLen - 1) / kBlockLen);
  std::vector<LinearBlock> blocks;
  // A damaged row count must not reserve more than the metas could hold
  // (each takes 3 bytes or more).
  blocks.reserve(std::min<size_t>(num_blocks, meta_len / 3));
  uint64_t data_start = 0;
  for (uint32_t k = 0; k < num_blocks; ++k) {
    SKARVEL_ASSIGN_OR_RETURN(const Line line, Line::deserialize(metas));
    if (metas.empty()) return SkarvelError::unexpected_eof("failed to fill whole buffer");
    SKARVEL_ASSIGN_OR_RETURN(const uint8_t num_bits, metas.read_u8());
    SKARVEL_ASSIGN_OR_RETURN(const BitUnpacker unpacker, BitUnpacker::open(num_bits));
    const uint32_t rows = k + 1 < num_blocks ? kBlockLen : stats.num_rows - k * kBlockLen;
    if (data_start > data_len) return SkarvelError::invalid_data("blockwise linear block data past the data area");
    SKARVEL_TRY(check_packed_len(data_len - data_start, rows, num_bits, "blockwise linear block"));
    blocks.push_back({line, unpacker, data_start});
    data_start += uint64_t{num_bits} * 64;
  }
  return std::shared_ptr<const ColumnValuesU64>(
      std::make_shared<BlockwiseLinearReader>(stats, std::move(blocks), body.slice(0, data_len)));
}

}  // namespace skarvel::columnar::detail
