// Linear: one line fit on the first 512 values, and the residuals against
// it at one width. Applies from 512 values on.
#include <fmt/format.h>

#include "skarvel-bitpacker/bitpacker.h"
#include "skarvel-columnar/column_values/u64_based/codecs_internal.h"
#include "skarvel-columnar/column_values/u64_based/line.h"

namespace skarvel::columnar::detail {
namespace {

// Added to each deviation so that those just below the line and those just above it both lie near
// the middle of the u64 range, where plain unsigned min and max order them. Without it a deviation
// of -3 would wrap to nearly 2^64 and count as the largest.
constexpr uint64_t kMidPoint = (uint64_t{1} << 63) - 1;

class LinearEstimator final : public CodecEstimator {
 public:
  void observe(std::span<const uint64_t> values, const ValueStats&) override {
    for (const uint64_t v : values) observe_one(v);
  }
  // Moves the line to the lowest deviation, so that write_body's residuals start at 0. With
  // deviations from -3 to 5, min_dev_ - kMidPoint is -3 mod 2^64 and the residuals run from 0 to
  // 8, 4 bits wide. Must run once, after the last value and before a size is asked for, as the
  // serialised intercept changes here.
  void finish() override {
    if (line_) line_->intercept = line_->intercept + min_dev_ - kMidPoint;
  }
  std::optional<uint64_t> estimated_size(const ValueStats& stats) const override {
    if (!line_) return std::nullopt;
    return stats.serialized_len() + line_->serialized_len() + 1 + packed_len(stats.num_rows, width());
  }
  void write_body(const ValueStats& stats, const U64Source& values, std::vector<uint8_t>& out) const override {
    SKARVEL_CHECK(line_.has_value(), "the linear codec writes only what it applies to");
    stats.serialize(out);
    line_->serialize(out);
    const uint8_t w = width();
    out.push_back(w);
    const Line line = *line_;
    // Each run gets its own append_packed call, which ends on a whole byte. The runs join into the
    // one bit stream the reader indexes by row only if every run but the last fills whole bytes,
    // as a multiple of 8 values does.
    for_each_run(values, [&](uint32_t first, std::span<uint64_t> run) {
      for (uint32_t i = 0; i < run.size(); ++i) run[i] -= line.at(first + i);
      append_packed(run, w, out);
    });
  }

 private:
  // The first 511 values wait in the buffer; the 512th fits the line and then sends all of them
  // through process, since the min and max deviation must cover every row.
  void observe_one(uint64_t v) {
    if (!line_) {
      buffer_.push_back(v);
      if (buffer_.size() < 512) return;
      line_ = Line::fit(buffer_);
      for (uint32_t x = 0; x < 512; ++x) process(x, buffer_[x]);
      row_ = 512;
      buffer_ = {};
      return;
    }
    process(row_++, v);
  }
  void process(uint32_t x, uint64_t v) {
    const uint64_t dev = v + kMidPoint - line_->at(x);
    min_dev_ = dev < min_dev_ ? dev : min_dev_;
    max_dev_ = dev > max_dev_ ? dev : max_dev_;
  }
  uint8_t width() const { return packed_bit_width(max_dev_ - min_dev_); }

  std::vector<uint64_t> buffer_;
  std::optional<Line> line_;
  uint32_t row_ = 0;
  uint64_t min_dev_ = UINT64_MAX;
  uint64_t max_dev_ = 0;
};

class LinearReader final : public ColumnValuesU64 {
 public:
  LinearReader(const ValueStats& stats, Line line, BitUnpacker unpacker, OwnedBytes data)
      : ColumnValuesU64(stats.min, stats.max, stats.num_rows), data_(std::move(data)), line_(line), unpacker_(unpacker) {}

  // The addition wraps mod 2^64 and so undoes the wrapped subtraction in write_body.
  uint64_t get_val(uint32_t row) const override { return line_.at(row) + unpacker_.get(row, data_.as_slice()); }

  void get_batch(std::span<const uint32_t> rows, std::span<uint64_t> out) const override {
    SKARVEL_CHECK(rows.size() == out.size(), "assertion failed: indexes.len() == output.len()");
    const std::span<const uint8_t> data = data_.as_slice();
    for (size_t i = 0; i < rows.size(); ++i) out[i] = line_.at(rows[i]) + unpacker_.get(rows[i], data);
  }

  void get_run(uint32_t first, std::span<uint64_t> out) const override {
    const std::span<const uint8_t> data = data_.as_slice();
    for (size_t i = 0; i < out.size(); ++i) {
      const uint32_t row = first + static_cast<uint32_t>(i);
      out[i] = line_.at(row) + unpacker_.get(row, data);
    }
  }

 private:
  OwnedBytes data_;
  Line line_;
  BitUnpacker unpacker_;
};

}  // namespace

std::unique_ptr<CodecEstimator> linear_estimator() { return std::make_unique<LinearEstimator>(); }

Result<std::shared_ptr<const ColumnValuesU64>> open_linear(OwnedBytes body) {
  ByteReader reader(body.as_slice());
  SKARVEL_ASSIGN_OR_RETURN(const ValueStats stats, ValueStats::deserialize(reader));
  SKARVEL_ASSIGN_OR_RETURN(const Line line, Line::deserialize(reader));
  if (reader.empty()) return SkarvelError::unexpected_eof("failed to fill whole buffer");
  SKARVEL_ASSIGN_OR_RETURN(const uint8_t num_bits, reader.read_u8());
  SKARVEL_ASSIGN_OR_RETURN(const BitUnpacker unpacker, BitUnpacker::open(num_bits));
  // Drops the header so that data_ starts at the first packed residual and the length check below
  // counts packed bytes only; the getters rely on that check and do none themselves.
  body.advance(reader.position());
  SKARVEL_TRY(check_packed_len(body.len(), stats.num_rows, num_bits, "linear values"));
  return std::shared_ptr<const ColumnValuesU64>(std::make_shared<LinearReader>(stats, line, unpacker, std::move(body)));
}

}  // namespace skarvel::columnar::detail
