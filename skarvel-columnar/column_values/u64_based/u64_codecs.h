// Sequences of u64 in the smallest of a list of codecs, and their readers.
// Every codec body starts with the ValueStats (four VInts: min, gcd,
// (max - min) / gcd, number of rows) and packs, at one fixed width, a
// residual computable from the row alone: against min and gcd (Bitpacked),
// one line (Linear), or one line per block of 512 rows (BlockwiseLinear).
// The codec byte goes in front.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "skarvel-columnar/column_values/column_values.h"
#include "skarvel-columnar/column_values/u64_based/divider.h"
#include "skarvel-common/byte_reader.h"
#include "skarvel-common/error.h"
#include "skarvel-common/owned_bytes.h"

namespace skarvel::columnar {

enum class U64Codec : uint8_t { Bitpacked = 0, Linear = 1, BlockwiseLinear = 2 };

// The codec lists in use: column values and dictionary ordinals; start
// offsets of multivalued indexes.
inline constexpr U64Codec kValueCodecs[] = {U64Codec::Bitpacked, U64Codec::BlockwiseLinear};
inline constexpr U64Codec kStartOffsetCodecs[] = {U64Codec::Bitpacked, U64Codec::Linear};

struct ValueStats {
  uint64_t min = 0;
  uint64_t max = 0;
  uint64_t gcd = 1;
  uint32_t num_rows = 0;

  uint64_t amplitude() const { return (max - min) / gcd; }
  void serialize(std::vector<uint8_t>& out) const;
  size_t serialized_len() const;
  // InvalidData "GCD of 0 is forbidden" for a gcd of 0, and for a row
  // count past u32 or a largest value past u64; VInt errors pass on.
  static Result<ValueStats> deserialize(ByteReader& reader);
};

// The statistics of a sequence, one value at a time.
class ValueStatsCollector {
 public:
  void observe(uint64_t v);
  void observe(std::span<const uint64_t> values);
  ValueStats finish() const;

 private:
  uint64_t min_ = 0;
  uint64_t max_ = 0;
  uint64_t first_ = 0;
  uint64_t gcd_ = 0;  // 0: none yet
  uint32_t num_rows_ = 0;
  std::optional<DividerU64> divider_;  // for gcd_, rebuilt when it changes
};

// A sequence of values that can be read twice, a run at a time.
class U64Source {
 public:
  virtual ~U64Source() = default;
  virtual uint32_t num_vals() const = 0;
  // out[i] = value first + i.
  virtual void read(uint32_t first, std::span<uint64_t> out) const = 0;
};
class U64SpanSource final : public U64Source {
 public:
  explicit U64SpanSource(std::span<const uint64_t> values) : values_(values) {}
  uint32_t num_vals() const override { return static_cast<uint32_t>(values_.size()); }
  void read(uint32_t first, std::span<uint64_t> out) const override;

 private:
  std::span<const uint64_t> values_;
};

// The body size a codec would write (the codec byte not counted), or none
// when the codec doesn't apply (Linear below 512 values). Exact for
// Bitpacked and Linear; an estimate for BlockwiseLinear.
std::optional<uint64_t> estimate_codec_size(U64Codec codec, const U64Source& values, const ValueStats& stats);

// Writes the codec byte and body of the codec with the smallest estimate,
// the first on ties; InvalidData "No available applicable codec." with
// nothing written when none applies. Returns the chosen codec.
Result<U64Codec> write_u64_values(const U64Source& values, std::span<const U64Codec> codecs, std::vector<uint8_t>& out);
inline Result<U64Codec> write_u64_values(std::span<const uint64_t> values, std::span<const U64Codec> codecs,
                                         std::vector<uint8_t>& out) {
  return write_u64_values(U64SpanSource(values), codecs, out);
}
// One codec's body, without the codec byte.
void write_codec_body(U64Codec codec, const U64Source& values, const ValueStats& stats, std::vector<uint8_t>& out);

// Opens the codec byte and body: InvalidData "Failed to read codec type"
// without a byte or for a byte above 2; every damage the readers can see
// (a width of 57 to 63 or over 64, a gcd of 0, data shorter than the rows
// need, block metadata past the bytes) is refused here, so reads never
// check.
Result<std::shared_ptr<const ColumnValuesU64>> open_u64_values(OwnedBytes bytes);
// The same, for a body whose codec is known.
Result<std::shared_ptr<const ColumnValuesU64>> open_codec_body(U64Codec codec, OwnedBytes body);

}  // namespace skarvel::columnar
