/*
 * Chooses, writes and reopens the codec for a sequence of u64s. A write passes over the source
 * once, feeding the running statistics and an estimator per candidate codec, then compares the
 * estimated sizes and hands the source to the winner's write_body, so a second reading must yield
 * the same values. Opening reads the codec byte and gives the rest of the bytes to that codec's
 * reader. The bit packing and the length check the codecs share are here too.
 */
#include "skarvel-columnar/column_values/u64_based/u64_codecs.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <numeric>

#include "skarvel-bitpacker/bitpacker.h"
#include "skarvel-columnar/column_values/u64_based/codecs_internal.h"
#include "skarvel-common/vint.h"

namespace skarvel::columnar {

// The largest value is stored as a count of gcd steps above min: for 100, 130 and 190 that is min
// 100, gcd 30 and amplitude 3, and deserialize gets 100 + 30 x 3 = 190 back. serialized_len must
// sum the same four fields.
void ValueStats::serialize(std::vector<uint8_t>& out) const {
  VInt::serialize_into_vec(min, out);
  VInt::serialize_into_vec(gcd, out);
  VInt::serialize_into_vec(amplitude(), out);
  VInt::serialize_into_vec(num_rows, out);
}

size_t ValueStats::serialized_len() const {
  return VInt::len(min) + VInt::len(gcd) + VInt::len(amplitude()) + VInt::len(num_rows);
}

Result<ValueStats> ValueStats::deserialize(ByteReader& reader) {
  ValueStats s;
  SKARVEL_ASSIGN_OR_RETURN(s.min, VInt::deserialize(reader));
  SKARVEL_ASSIGN_OR_RETURN(s.gcd, VInt::deserialize(reader));
  SKARVEL_ASSIGN_OR_RETURN(const uint64_t amplitude, VInt::deserialize(reader));
  SKARVEL_ASSIGN_OR_RETURN(const uint64_t rows, VInt::deserialize(reader));
  // Must come before the range check below, which divides by the gcd.
  if (s.gcd == 0) return SkarvelError::invalid_data("GCD of 0 is forbidden");
  if (rows > UINT32_MAX) return SkarvelError::invalid_data(fmt::format("a value count of {} passes u32", rows));
  // No writer stores a largest value past 2^64 - 1; wrapped, it would fall
  // below the smallest and the width would follow the wrapped amplitude.
  if (amplitude > (UINT64_MAX - s.min) / s.gcd) {
    return SkarvelError::invalid_data(
        fmt::format("a largest value of {} + {} x {} passes u64", s.min, s.gcd, amplitude));
  }
  s.max = s.min + s.gcd * amplitude;
  s.num_rows = static_cast<uint32_t>(rows);
  return s;
}

void ValueStatsCollector::observe(uint64_t v) {
  if (num_rows_ == 0) {
    min_ = max_ = first_ = v;
    num_rows_ = 1;
    return;
  }
  ++num_rows_;
  min_ = v < min_ ? v : min_;
  max_ = v > max_ ? v : max_;
  // Distances to the first value are enough: a number that divides all of them divides the
  // difference of any two values, max - min included.
  const uint64_t d = v >= first_ ? v - first_ : first_ - v;
  if (d == 0 || gcd_ == 1) return;
  if (gcd_ == 0) {
    gcd_ = d;
    divider_.emplace(gcd_);
    return;
  }
  // divide rounds down, so the product equals d only when gcd_ divides d, and the costlier
  // std::gcd is skipped. With gcd_ 12 and d 18 the product is 12, so gcd_ drops to 6 and the
  // divider is rebuilt to match.
  if (divider_->divide(d) * gcd_ == d) return;
  gcd_ = std::gcd(gcd_, d);
  divider_.emplace(gcd_);
}

void ValueStatsCollector::observe(std::span<const uint64_t> values) {
  if (values.empty()) return;
  if (num_rows_ == 0) {
    observe(values[0]);
    values = values.subspan(1);
  }
  // Separate loops: the bounds run without branches, and the gcd loop
  // ends as soon as the gcd reaches 1, as it soon does on most columns.
  uint64_t lo = min_;
  uint64_t hi = max_;
  for (const uint64_t v : values) {
    lo = v < lo ? v : lo;
    hi = v > hi ? v : hi;
  }
  min_ = lo;
  max_ = hi;
  for (size_t i = 0; i < values.size() && gcd_ != 1; ++i) {
    const uint64_t v = values[i];
    const uint64_t d = v >= first_ ? v - first_ : first_ - v;
    if (d == 0) continue;
    if (gcd_ == 0) {
      gcd_ = d;
      divider_.emplace(gcd_);
    } else if (divider_->divide(d) * gcd_ != d) {
      gcd_ = std::gcd(gcd_, d);
      divider_.emplace(gcd_);
    }
  }
  num_rows_ += static_cast<uint32_t>(values.size());
}

// Leaves the collector unchanged, so observe_all can ask after each run. A gcd still 0, from no
// values or only equal ones, becomes 1, since amplitude divides by it and deserialize refuses 0.
ValueStats ValueStatsCollector::finish() const {
  return ValueStats{num_rows_ == 0 ? 0 : min_, num_rows_ == 0 ? 0 : max_, gcd_ == 0 ? 1 : gcd_, num_rows_};
}

void U64SpanSource::read(uint32_t first, std::span<uint64_t> out) const {
  std::copy_n(values_.begin() + first, out.size(), out.begin());
}

namespace {

std::unique_ptr<detail::CodecEstimator> estimator_of(U64Codec codec) {
  switch (codec) {
    case U64Codec::Bitpacked: return detail::bitpacked_estimator();
    case U64Codec::Linear: return detail::linear_estimator();
    case U64Codec::BlockwiseLinear: return detail::blockwise_linear_estimator();
  }
  invariant_failed("an unknown u64 codec was asked for");
}

// One pass over the values feeds the statistics and every estimator, a run
// at a time.
ValueStats observe_all(const U64Source& values, std::span<const std::unique_ptr<detail::CodecEstimator>> estimators) {
  ValueStatsCollector stats;
  detail::for_each_run(values, [&](uint32_t, std::span<const uint64_t> run) {
    stats.observe(run);
    const ValueStats seen = stats.finish();
    for (const auto& e : estimators) e->observe(run, seen);
  });
  // Comes after the last run and before any estimated_size or write_body: Linear shifts its
  // intercept here.
  for (const auto& e : estimators) e->finish();
  return stats.finish();
}

}  // namespace

std::optional<uint64_t> estimate_codec_size(U64Codec codec, const U64Source& values, const ValueStats& stats) {
  const std::unique_ptr<detail::CodecEstimator> e[] = {estimator_of(codec)};
  (void)observe_all(values, e);
  return e[0]->estimated_size(stats);
}

Result<U64Codec> write_u64_values(const U64Source& values, std::span<const U64Codec> codecs,
                                  std::vector<uint8_t>& out) {
  std::vector<std::unique_ptr<detail::CodecEstimator>> estimators;
  for (const U64Codec c : codecs) estimators.push_back(estimator_of(c));
  const ValueStats stats = observe_all(values, estimators);
  std::optional<size_t> best;
  uint64_t best_size = 0;
  for (size_t i = 0; i < estimators.size(); ++i) {
    const std::optional<uint64_t> size = estimators[i]->estimated_size(stats);
    // Strictly smaller, so sizes of 40, none and 40 keep the first codec. The index serves both
    // lists because the estimators were added in codec order.
    if (size && (!best || *size < best_size)) {
      best = i;
      best_size = *size;
    }
  }
  if (!best) return SkarvelError::invalid_data("No available applicable codec.");
  out.push_back(static_cast<uint8_t>(codecs[*best]));
  estimators[*best]->write_body(stats, values, out);
  return codecs[*best];
}

void write_codec_body(U64Codec codec, const U64Source& values, const ValueStats& stats, std::vector<uint8_t>& out) {
  // A fresh estimator knows nothing of the values, so a whole pass runs before the body is
  // written. Linear's write_body stops the program if that pass saw fewer than 512.
  const std::unique_ptr<detail::CodecEstimator> e[] = {estimator_of(codec)};
  (void)observe_all(values, e);
  e[0]->write_body(stats, values, out);
}

Result<std::shared_ptr<const ColumnValuesU64>> open_u64_values(OwnedBytes bytes) {
  if (bytes.is_empty() || bytes[0] > 2) return SkarvelError::invalid_data("Failed to read codec type");
  const U64Codec codec = static_cast<U64Codec>(bytes[0]);
  bytes.advance(1);
  return open_codec_body(codec, std::move(bytes));
}

Result<std::shared_ptr<const ColumnValuesU64>> open_codec_body(U64Codec codec, OwnedBytes body) {
  switch (codec) {
    case U64Codec::Bitpacked: return detail::open_bitpacked(std::move(body));
    case U64Codec::Linear: return detail::open_linear(std::move(body));
    case U64Codec::BlockwiseLinear: return detail::open_blockwise_linear(std::move(body));
  }
  return SkarvelError::invalid_data("Failed to read codec type");
}

// Packs from the low bits up: 5, 3 and 1 at 3 bits give 5 + 3 x 8 + 1 x 64 = 93, 9 bits in 2
// bytes. Each value must fit num_bits, since higher bits would run into its neighbours.
void detail::append_packed(std::span<const uint64_t> values, uint8_t num_bits, std::vector<uint8_t>& out) {
  const size_t len = packed_len(values.size(), num_bits);
  if (len == 0) return;  // and `out` may have no storage to point at
  const size_t start = out.size();
  out.resize(start + len);
  uint8_t* dst = out.data() + start;
  // The loop below can't do this width: it would shift a 64-bit value by 64, which C++ leaves
  // undefined.
  if (num_bits == 64) {
    std::memcpy(dst, values.data(), len);
    return;
  }
  // Whole words go out as they fill; the bits of a value that overflow a
  // word start the next (v >> num_bits is 0: nothing overflows then).
  uint64_t word = 0;
  uint32_t used = 0;
  for (const uint64_t v : values) {
    word |= v << used;
    used += num_bits;
    if (used >= 64) {
      std::memcpy(dst, &word, 8);
      dst += 8;
      used -= 64;
      // The low num_bits - used bits of v went into the full word. At 20 bits the fourth value
      // starts at bit 60, so 4 of its bits are out and the other 16 open the next word.
      word = v >> (num_bits - used);
    }
  }
  std::memcpy(dst, &word, (used + 7) / 8);
}

Result<void> detail::check_packed_len(size_t data_len, uint64_t rows, uint8_t num_bits, const char* what) {
  if (data_len < packed_len(rows, num_bits)) {
    return SkarvelError::invalid_data(fmt::format("{}: {} values of {} bits need {} bytes, {} are there", what, rows,
                                                  num_bits, packed_len(rows, num_bits), data_len));
  }
  return {};
}

}  // namespace skarvel::columnar
