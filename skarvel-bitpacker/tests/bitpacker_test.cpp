/*
 * Tests the bit packer and unpacker: output sizes, the byte layout, the accepted widths and the
 * range scan. In the random round trip the packed bytes are compared with a bit-by-bit oracle
 * before they are read back, so a mistake shared by writer and reader can't cancel out. The range
 * scan is held against a brute-force loop for each filter the processor can run. The random tests
 * put their seed in the failure trace.
 */
#include "skarvel-bitpacker/bitpacker.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "support/sanitizers.h"
#include "support/seed.h"

namespace skarvel {
namespace {

using Bytes = std::vector<uint8_t>;

uint64_t mask_of(unsigned w) { return w == 64 ? ~uint64_t{0} : (uint64_t{1} << w) - 1; }

// The layout from its definition, one bit at a time: the oracle.
Bytes pack_bitwise(const std::vector<uint64_t>& values, unsigned w) {
  Bytes out((values.size() * w + 7) / 8, 0);
  for (size_t i = 0; i < values.size(); ++i)
    for (unsigned b = 0; b < w; ++b)
      if ((values[i] >> b) & 1) out[(i * w + b) / 8] |= static_cast<uint8_t>(1u << ((i * w + b) % 8));
  return out;
}

// The packer holds back bits that don't yet fill its buffer, so the bytes are complete only after
// the flush.
Bytes pack(const std::vector<uint64_t>& values, unsigned w) {
  Bytes out;
  BitPacker packer;
  for (uint64_t v : values) packer.write(v, static_cast<uint8_t>(w), out);
  packer.flush(out);
  return out;
}

// The 58 widths a BitUnpacker accepts; 57 to 63 are left out because constructing one would stop
// the program.
std::vector<unsigned> valid_widths() {
  std::vector<unsigned> w;
  for (unsigned i = 0; i <= 56; ++i) w.push_back(i);
  w.push_back(64);
  return w;
}

TEST(BitPacker, WidthSevenTenValuesTakeNineBytesAndTheLastReadsFromTheTail) {
  std::vector<uint64_t> values = {1, 127, 64, 3, 0, 99, 100, 5, 126, 77};
  const Bytes bytes = pack(values, 7);
  // 10 values of 7 bits are 70 bits, so 9 bytes. Only values 0 to 2 start early enough for the
  // 8-byte load; value 3 starts in byte 2, and 2 + 8 > 9 sends it and the rest through tail_word.
  EXPECT_EQ(bytes.size(), 9u);
  const BitUnpacker u(7);
  for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(u.get(i, bytes), values[i]) << i;
}

TEST(BitPacker, TwoSixtyBitWritesFlushToFifteenBytes) {
  Bytes out;
  BitPacker packer;
  const uint64_t a = (uint64_t{1} << 60) - 3, b = 0x0ABCDEF012345678;
  packer.write(a, 60, out);
  // The first 60 bits stay pending. The second write completes a 64-bit word, which goes out, and
  // leaves 56 bits, the 7 bytes of the flush. Width 60 can be written but not opened for reading,
  // so the result is compared with the oracle instead.
  EXPECT_EQ(out.size(), 0u);
  packer.write(b, 60, out);
  EXPECT_EQ(out.size(), 8u);
  packer.flush(out);
  EXPECT_EQ(out.size(), 15u);
  EXPECT_EQ(out, pack_bitwise({a, b}, 60));
}

TEST(BitPacker, WidthZeroStoresNothingAndReadsZero) {
  EXPECT_TRUE(pack({0, 0, 0}, 0).empty());
  const BitUnpacker u(0);
  // Every index maps to bit 0 at width 0, so even a large one is valid on empty data.
  EXPECT_EQ(u.get(12345, {}), 0u);
}

TEST(BitPacker, WidthSixtyFourIsWholeWords) {
  const std::vector<uint64_t> values = {~0ull, 0, 0x0102030405060708};
  const Bytes bytes = pack(values, 64);
  ASSERT_EQ(bytes.size(), 24u);
  EXPECT_EQ(bytes[16], 0x08);
  const BitUnpacker u(64);
  for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(u.get(i, bytes), values[i]);
}

TEST(BitUnpacker, AcceptsZeroToFiftySixAndSixtyFourOnly) {
  for (unsigned w = 0; w <= 70; ++w) {
    // Up to width 56 a value still ends within the 8 bytes loaded, even at the largest starting
    // shift of 7; width 64 always starts on a byte.
    const bool valid = w <= 56 || w == 64;
    EXPECT_EQ(BitUnpacker::open(w).ok(), valid) << w;
    if (!valid) {
      EXPECT_TRUE(BitUnpacker::open(w).error().is_io(IoErrorKind::InvalidData));
    }
  }
  EXPECT_EQ(BitUnpacker::open(56)->num_bits(), 56);
}

TEST(BitUnpackerDeathTest, StopsOnAWidthNoWriterMakesAndOnReadsPastTheData) {
  EXPECT_DEATH(BitUnpacker(57), "num_bits <= 7 \\* 8 \\|\\| num_bits == 64");
  EXPECT_DEATH(BitUnpacker(63), "num_bits == 64");
  const Bytes bytes = pack({1, 2}, 8);
  // Two 8-bit values fill 2 bytes, and index 3 would start in byte 3.
  EXPECT_DEATH(BitUnpacker(8).get(3, bytes), "out of range");
}

TEST(BitPacker, RoundTripsEveryWidthFromRandomOffsets) {
  const uint64_t seed = kavro::test::test_seed();
  SCOPED_TRACE("KAVRO_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  for (unsigned w : valid_widths()) {
    for (int round = 0; round < 4; ++round) {
      // Values before the ones read, so they start at every bit offset.
      const size_t n = 1 + rng() % 300;
      std::vector<uint64_t> values(n);
      for (uint64_t& v : values) v = rng() & mask_of(w);
      if (n > 2) values[1] = mask_of(w);
      const Bytes bytes = pack(values, w);
      ASSERT_EQ(bytes, pack_bitwise(values, w)) << "width " << w;
      ASSERT_EQ(bytes.size(), packed_len(n, static_cast<uint8_t>(w)));
      const BitUnpacker u(static_cast<uint8_t>(w));
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(u.get(i, bytes), values[i]) << "width " << w << " index " << i;
    }
  }
}

TEST(BitPacker, ComputeNumBitsIsTheHighestSetBit) {
  EXPECT_EQ(compute_num_bits(0), 0);
  EXPECT_EQ(compute_num_bits(1), 1);
  EXPECT_EQ(compute_num_bits(255), 8);
  EXPECT_EQ(compute_num_bits(256), 9);
  EXPECT_EQ(compute_num_bits(~0ull), 64);
}

// Both bounds are inclusive, and the row numbers come out in increasing order, as the scan
// promises.
std::vector<uint32_t> brute_force(const std::vector<uint64_t>& values, uint64_t low, uint64_t high, uint32_t start,
                                  uint32_t end) {
  std::vector<uint32_t> out;
  for (uint32_t r = start; r < end; ++r)
    if (low <= values[r] && values[r] <= high) out.push_back(r);
  return out;
}

std::vector<RangeFilter> filters() {
  std::vector<RangeFilter> f = {RangeFilter::Scalar};
  if (range_filter_has_avx2()) f.push_back(RangeFilter::Avx2);
  return f;
}

TEST(RangeScan, TheAvx2FilterIsTestedHere) {
  // filters() quietly leaves AVX2 out where the processor lacks it. This test makes that visible:
  // a failure where CI is "true", a skip elsewhere.
  if (!range_filter_has_avx2()) {
    if (std::getenv("CI") != nullptr && std::string(std::getenv("CI")) == "true")
      FAIL() << "no AVX2 on this processor: the AVX2 range filter went untested";
    GTEST_SKIP() << "no AVX2 on this processor";
  }
}

TEST(RangeScan, AgreesWithBruteForceOnBothFilters) {
  const uint64_t seed = kavro::test::test_seed();
  SCOPED_TRACE("KAVRO_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  const int rounds = static_cast<int>(kavro::test::sanitized_steps(1500));
  std::vector<uint32_t> got;
  for (int round = 0; round < rounds; ++round) {
    const std::vector<unsigned> widths = valid_widths();
    const unsigned w = widths[rng() % widths.size()];
    const size_t n = rng() % 400;
    std::vector<uint64_t> values(n);
    const uint64_t m = mask_of(w);
    // Few distinct values every other round, so that ranges catch runs.
    const bool few = rng() % 2 == 0;
    for (uint64_t& v : values) v = (few ? rng() % 8 : rng()) & m;
    const Bytes bytes = pack(values, w);
    // start may equal n and end may equal start, so empty scans are covered; testing n first
    // avoids a remainder by 0 when there are no values.
    const uint32_t start = n ? static_cast<uint32_t>(rng() % (n + 1)) : 0;
    const uint32_t end = n ? static_cast<uint32_t>(start + rng() % (n - start + 1)) : 0;
    uint64_t a = n ? values[rng() % n] : 0, b = n ? values[rng() % n] : 0;
    if (a > b) std::swap(a, b);
    // Set after the swap, so low may now exceed high; the range is then empty and both sides must
    // find nothing.
    if (rng() % 8 == 0) a = (uint64_t{1} << 32) + rng() % 5;  // low >= 2^32
    if (rng() % 8 == 0) b = ~0ull;
    const BitUnpacker u(static_cast<uint8_t>(w));
    const std::vector<uint32_t> want = brute_force(values, a, b, start, end);
    for (RangeFilter f : filters()) {
      got.assign(3, 77);  // stale contents are replaced
      u.get_ids_for_value_range(a, b, start, end, bytes, got, f);
      ASSERT_EQ(got, want) << "width " << w << " rows " << start << ".." << end << " range " << a << ".." << b;
    }
  }
}

TEST(RangeScan, LowAtOrAboveTwoToThe32FindsNothingAtNarrowWidths) {
  std::vector<uint64_t> values(100, 5);
  const Bytes bytes = pack(values, 10);
  std::vector<uint32_t> got = {1, 2};
  // Cut to 32 bits, this low bound would be 0 and every 5 would match.
  BitUnpacker(10).get_ids_for_value_range(uint64_t{1} << 32, ~0ull, 5, 100, bytes, got);
  EXPECT_TRUE(got.empty());
  BitUnpacker(10).get_ids_for_value_range(5, ~0ull, 5, 100, bytes, got);
  // Rows 5 to 99 are 95 rows, and the ids count from the start of the data, not from `start`.
  EXPECT_EQ(got.size(), 95u);
  EXPECT_EQ(got.front(), 5u);
}

TEST(RangeScanDeathTest, RowsPastTheDataStop) {
  const Bytes bytes = pack(std::vector<uint64_t>(10, 1), 8);
  std::vector<uint32_t> got;
  // 10 values of 8 bits are 10 bytes, and end = 11 asks for an eleventh.
  EXPECT_DEATH(BitUnpacker(8).get_ids_for_value_range(0, 9, 0, 11, bytes, got), "Requested index is out of bounds.");
}

}  // namespace
}  // namespace skarvel
