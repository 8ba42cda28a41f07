/*
 * Pins the byte layout of two integer encodings, VInt and Leb128, and the errors they give on bad
 * bytes. vint() and leb() encode one value into a fresh vector, which the tests compare with bytes
 * written out by hand or feed back through a ByteReader. Refused input must give InvalidData,
 * while read_u32_vint(), which returns no error, is covered by a death test.
 */
#include "skarvel-common/vint.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/seed.h"

namespace skarvel {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes vint(uint64_t v) {
  Bytes out;
  VInt::serialize_into_vec(v, out);
  return out;
}

Bytes leb(uint64_t v) {
  Bytes out;
  Leb128::serialize_into_vec(v, out);
  return out;
}

struct Golden {
  uint64_t value;
  Bytes bytes;
};

// 300 is 2 * 128 + 44, so it becomes 0x2C and then 2 with the high bit set, 0x82. 2^63 - 1 fills
// nine groups exactly, while 2^64 - 1 needs a tenth for bit 63 alone.
TEST(VInt, GoldenEncodings) {
  const Golden rows[] = {
      {0, {0x80}},
      {1, {0x81}},
      {127, {0xFF}},
      {128, {0x00, 0x81}},
      {300, {0x2C, 0x82}},
      {16384, {0x00, 0x00, 0x81}},
      {(1ull << 63) - 1, {0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0xFF}},
      {~0ull, {0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x81}},
  };
  for (const Golden& g : rows) {
    EXPECT_EQ(vint(g.value), g.bytes) << g.value;
    EXPECT_EQ(VInt::len(g.value), g.bytes.size()) << g.value;
    ByteReader r(g.bytes);
    EXPECT_EQ(*VInt::deserialize(r), g.value);
    EXPECT_TRUE(r.empty());
  }
}

TEST(VInt, LengthChangesAtEachSevenBitBoundary) {
  // 2^k - 1 has k bits and 2^k has k + 1, hence the two formulas: at k = 7, 127 takes (7 + 6) / 7
  // = 1 byte and 128 takes 7 / 7 + 1 = 2.
  for (unsigned k = 1; k < 64; ++k) {
    const uint64_t v = 1ull << k;
    EXPECT_EQ(vint(v - 1).size(), (k + 6) / 7) << k;
    EXPECT_EQ(vint(v).size(), k / 7 + 1) << k;
  }
  EXPECT_LE(vint(0xFFFFFFFFu).size(), 5u);
}

TEST(VInt, TruncatedOrUnterminatedBytesAreInvalidData) {
  for (const Bytes& b : {Bytes{}, Bytes{0x01}, Bytes{0x7F, 0x7F, 0x00}}) {
    ByteReader r(b);
    const Result<uint64_t> v = VInt::deserialize(r);
    ASSERT_FALSE(v.ok());
    EXPECT_TRUE(v.error().is_io(IoErrorKind::InvalidData));
    EXPECT_EQ(v.error().message(), "Reach end of buffer while reading VInt");
  }
}

TEST(VInt, RefusesValuesPastSixtyFourBits) {
  // A tenth byte carrying more than bit 63, and an eleventh byte.
  Bytes ten(9, 0x7F);
  ten.push_back(0x82);
  // Ten bytes without a high bit already end the read, so the 0x81 after them is not looked at.
  Bytes eleven(10, 0x00);
  eleven.push_back(0x81);
  for (const Bytes& b : {ten, eleven}) {
    ByteReader r(b);
    const Result<uint64_t> v = VInt::deserialize(r);
    ASSERT_FALSE(v.ok());
    EXPECT_TRUE(v.error().is_io(IoErrorKind::InvalidData));
  }
}

TEST(VInt, ReadsConsecutiveValuesAndAdvancesPastEach) {
  Bytes all;
  const uint64_t values[] = {5, 300, 0, ~0ull, 16384};
  for (uint64_t v : values) VInt::serialize_into_vec(v, all);
  ByteReader r(all);
  for (uint64_t v : values) EXPECT_EQ(*VInt::deserialize(r), v);
  EXPECT_TRUE(r.empty());
}

TEST(VInt, RoundTripsRandomValuesOfEveryLength) {
  const uint64_t seed = kavro::test::test_seed();
  SCOPED_TRACE("KAVRO_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 20000; ++i) {
    // The shift of 0 to 63 bits spreads the values over all lengths; unshifted ones would nearly
    // all take nine or ten bytes.
    const uint64_t v = rng() >> (rng() % 64);
    uint8_t buf[VInt::kMaxLen];
    const size_t n = VInt::serialize_into(v, buf);
    ByteReader r(std::span<const uint8_t>(buf, n));
    ASSERT_EQ(*VInt::deserialize(r), v);
    uint8_t lbuf[VInt::kMaxLen];
    const size_t ln = Leb128::serialize_into(v, lbuf);
    ByteReader lr(std::span<const uint8_t>(lbuf, ln));
    ASSERT_EQ(*Leb128::deserialize(lr), v);
    // Both formats cut a value into the same 7-bit groups, so their lengths must agree.
    ASSERT_EQ(n, ln);
  }
}

TEST(ReadU32VInt, DecodesItsOwnBytes) {
  const Bytes ff = {0xFF};
  EXPECT_EQ(read_u32_vint(ff), std::make_pair(127u, size_t{1}));
  // The 0x12 lies past the last byte and must not be counted.
  const Bytes zero = {0x80, 0x12};
  EXPECT_EQ(read_u32_vint(zero), std::make_pair(0u, size_t{1}));
  const Bytes max = vint(0xFFFFFFFFu);
  EXPECT_EQ(read_u32_vint(max), std::make_pair(0xFFFFFFFFu, size_t{5}));
}

TEST(ReadU32VIntDeathTest, StopsOnBytesWithoutALastByte) {
  // The high bit comes on the sixth byte, one past the five that are examined.
  const Bytes none = {0x01, 0x02, 0x03, 0x04, 0x05, 0x86};
  EXPECT_DEATH(read_u32_vint(none), "Corrupted data. Invalid VInt 32");
  const Bytes short_ = {0x01};
  EXPECT_DEATH(read_u32_vint(short_), "Corrupted data. Invalid VInt 32");
}

TEST(Leb128, GoldenEncodings) {
  EXPECT_EQ(leb(0), Bytes{0x00});
  EXPECT_EQ(leb(127), Bytes{0x7F});
  EXPECT_EQ(leb(128), (Bytes{0x80, 0x01}));
  EXPECT_EQ(leb(300), (Bytes{0xAC, 0x02}));
  Bytes max(9, 0xFF);
  max.push_back(0x01);
  EXPECT_EQ(leb(~0ull), max);
}

TEST(Leb128, RefusesTruncatedAndOverlongValues) {
  Bytes over(9, 0xFF);
  over.push_back(0x02);
  // Eleven 0x80 bytes fail at the tenth, whose high bit is refused there.
  for (const Bytes& b : {Bytes{}, Bytes{0x80}, over, Bytes(11, 0x80)}) {
    ByteReader r(b);
    const Result<uint64_t> v = Leb128::deserialize(r);
    ASSERT_FALSE(v.ok());
    EXPECT_TRUE(v.error().is_io(IoErrorKind::InvalidData));
  }
}

}  // namespace
}  // namespace skarvel
