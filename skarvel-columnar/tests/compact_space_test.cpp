// The compact-space codec of 128-bit values: the gap choice and the bytes
// of the format's rows (one value, 0, values 10/11/14 and 10/14 with 2 and
// 37 rows, the delta-coded ranges), the reader's searches at gaps and
// bounds, random clustered columns against brute force, and damaged value
// bytes refused as one table.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "skarvel-columnar/column_values/u128_based/compact_space.h"
#include "skarvel-common/vint.h"
#include "support/sanitizers.h"
#include "support/seed.h"

namespace skarvel::columnar {
namespace {

using Bytes = std::vector<uint8_t>;

// Encodes rows in the order given. A failed write is recorded against the running test without
// stopping it.
Bytes write(const std::vector<u128>& values) {
  Bytes out;
  EXPECT_TRUE(write_compact_space_values(values, out).ok());
  return out;
}

// Returns null after recording a failure, so a caller asserts on the pointer before using it.
std::shared_ptr<const CompactSpaceReader> open_ok(const Bytes& bytes) {
  auto r = open_u128_values(OwnedBytes(bytes));
  if (!r.ok()) {
    ADD_FAILURE() << r.error().to_string();
    return nullptr;
  }
  return *r;
}

// `num_vals` counts rows, not distinct values: the same values 10 and 14 give different ranges for
// 2 and for 37 rows.
std::vector<RangeMapping> ranges_of(const std::vector<u128>& distinct, uint32_t num_vals) {
  return choose_gaps(distinct, num_vals).ranges();
}

// The footer's bytes: from the 8 zero bytes to the last range byte.
Bytes footer_of(const Bytes& b) {
  // The last 4 bytes hold the footer's length and are not counted in it, so a 17-byte footer
  // starts 21 bytes before the end.
  uint32_t len;
  std::memcpy(&len, b.data() + b.size() - 4, 4);
  return Bytes(b.end() - 4 - len, b.end() - 4);
}

std::vector<uint32_t> codes(const CompactSpaceReader& r) {
  std::vector<uint32_t> out;
  for (uint32_t row = 0; row < r.row_count(); ++row) out.push_back(r.get_code(row));
  return out;
}

TEST(CompactSpaceGolden, ASingleValueKeepsOneRangeWithCode1InOneBit) {
  const u128 v = (u128{0x20010DB8} << 96) | 42;
  // The third member is the code of the range's first value. Codes start at 1, and a stored 0 is
  // refused when the column is opened.
  EXPECT_EQ(ranges_of({v}, 5), (std::vector<RangeMapping>{{v, v, 1}}));
  const Bytes b = write({v, v, v});
  EXPECT_EQ(b[0], 0x83);  // VInt 3
  EXPECT_EQ(b[1], kCompactSpaceCodec);
  EXPECT_EQ(b[2], 0b111);  // three codes of 1, one bit each
  auto r = open_ok(b);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->num_bits(), 1);
  EXPECT_EQ(r->iter_vals(), (std::vector<u128>{v, v, v}));
  EXPECT_EQ(r->min_val(), v);
  EXPECT_EQ(r->max_val(), v);
  ASSERT_EQ(r->ranges().size(), 1u);
  EXPECT_TRUE(r->ranges()[0].first == v && r->ranges()[0].last == v);
}

TEST(CompactSpaceGolden, TheValue0CutsOnlyTheGapAboveIt) {
  // Nothing lies below 0, so the first range starts at the value itself and 0 still takes code 1.
  EXPECT_EQ(ranges_of({0}, 1), (std::vector<RangeMapping>{{0, 0, 1}}));
  auto r = open_ok(write({0}));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->get_val(0), u128{0});
  EXPECT_EQ(r->get_code(0), 1u);
}

TEST(CompactSpaceGolden, TwoMissingValuesAreNeverCut) {
  EXPECT_EQ(ranges_of({10, 11, 14}, 3), (std::vector<RangeMapping>{{10, 14, 1}}));
  auto r = open_ok(write({10, 11, 14}));
  ASSERT_NE(r, nullptr);
  // A code is 1 plus the distance from 10: 11 gives 2 and 14 gives 5. The absent 12 and 13 still
  // use up codes 3 and 4, and the largest code, 5, needs three bits.
  EXPECT_EQ(codes(*r), (std::vector<uint32_t>{1, 2, 5}));
  EXPECT_EQ(r->num_bits(), 3);
}

TEST(CompactSpaceGolden, AGapOfThreeIsCutFor37RowsButNotFor2) {
  // Uncut, 14 has code 5 and rows take 3 bits; cut, the codes are 1 and 2 and rows take 2 bits.
  // That saves 2 bits over 2 rows but 37 bits over 37 rows, to set against the footer bytes of a
  // second range.
  EXPECT_EQ(ranges_of({10, 14}, 2), (std::vector<RangeMapping>{{10, 14, 1}}));
  auto two = open_ok(write({10, 14}));
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(codes(*two), (std::vector<uint32_t>{1, 5}));

  EXPECT_EQ(ranges_of({10, 14}, 37), (std::vector<RangeMapping>{{10, 10, 1}, {14, 14, 2}}));
  std::vector<u128> rows(37, 10);
  rows[36] = 14;
  const Bytes b = write(rows);
  auto r = open_ok(b);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->num_bits(), 2);
  EXPECT_EQ(r->get_code(0), 1u);
  EXPECT_EQ(r->get_code(36), 2u);
  EXPECT_EQ(r->get_val(36), u128{14});
  // 8 zero bytes, min 10, max 14, num_vals 37, 2 bits, 2 ranges: 10, 0, 4, 0.
  const Bytes want = {0, 0, 0, 0, 0, 0, 0, 0, 0x8A, 0x8E, 0x80 | 37, 2, 0x82, 0x8A, 0x80, 0x84, 0x80};
  // Each range bound is stored as its distance from the bound before it: 10 from 0, 10 from 10, 14
  // from 10 and 14 from 14 give 10, 0, 4, 0.
  EXPECT_EQ(footer_of(b), want);
}

TEST(CompactSpaceGolden, VIntU128TakesOneByteBelow128And19ForTheLargest) {
  Bytes b;
  VIntU128::serialize_into_vec(127, b);
  EXPECT_EQ(b, Bytes{0xFF});
  b.clear();
  VIntU128::serialize_into_vec(kU128Max, b);
  ASSERT_EQ(b.size(), 19u);
  // Each byte carries 7 bits, and the high bit marks the last one. 128 bits fill 18 bytes and
  // leave 2 bits for the 19th, hence 0x80 | 3.
  EXPECT_EQ(b.back(), 0x83);
  ByteReader r(b);
  auto v = VIntU128::deserialize(r);
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE(*v == kU128Max);
  // The extremes of the space as values.
  auto ends = open_ok(write({0, kU128Max, 0}));
  ASSERT_NE(ends, nullptr);
  EXPECT_EQ(ends->iter_vals(), (std::vector<u128>{0, kU128Max, 0}));
  // The huge gap between the two ends is cut, so they take neighbouring codes.
  EXPECT_EQ(codes(*ends), (std::vector<uint32_t>{1, 2, 1}));
}

TEST(CompactSpaceReading, SearchesAtGapsAndBoundsFindTheRowsBetweenThem) {
  // Ranges [10, 12] and [100, 100]: codes 1, 2, 3 and 4.
  std::vector<u128> rows;
  // Even rows hold 100; odd rows run through 11, 10 and 12, so each half has 20 rows.
  for (int i = 0; i < 40; ++i) rows.push_back(i % 2 == 0 ? 100 : 10 + i % 3);
  auto r = open_ok(write(rows));
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->ranges().size(), 2u);
  EXPECT_EQ(r->ranges()[0].compact_start, 1u);
  // The first range uses up codes 1 to 3 for its three values, so the next one starts at 4.
  EXPECT_EQ(r->ranges()[1].compact_start, 4u);
  // Compares one search with a plain scan of the rows and returns the number of hits, so that a
  // call can also state whether it should find some. The end row of 1000 lies far past the 40 rows
  // and must add nothing.
  auto search = [&](u128 low, u128 high) {
    std::vector<uint32_t> got;
    r->rows_in_value_range(low, high, 0, 1000, got);
    std::vector<uint32_t> want;
    for (uint32_t i = 0; i < rows.size(); ++i) {
      if (rows[i] >= low && rows[i] <= high) want.push_back(i);
    }
    EXPECT_EQ(got, want) << static_cast<uint64_t>(low) << ".." << static_cast<uint64_t>(high);
    return got.size();
  };
  EXPECT_EQ(search(20, 90), 0u);    // both bounds in one gap
  EXPECT_GT(search(20, 100), 0u);   // from a gap into a range
  EXPECT_GT(search(11, 5000), 0u);  // past the largest value
  EXPECT_GT(search(0, 11), 0u);     // below the smallest value
  EXPECT_EQ(search(101, 200), 0u);  // above every range
  EXPECT_EQ(search(0, 9), 0u);      // below every range
  EXPECT_EQ(search(12, 11), 0u);    // high below low
  search(0, kU128Max);
  // By codes, as the 64-bit view sees them.
  std::vector<uint32_t> got;
  // Code 4 is the value 100, which the 20 even rows hold.
  r->rows_in_code_range(4, 4, 0, 40, got);
  EXPECT_EQ(got.size(), 20u);
  // The code bounds take in every code, so only the row window decides, and its end is exclusive.
  // `got` still held 20 rows, so this also shows that a search replaces the earlier result.
  r->rows_in_code_range(0, 1u << 31, 5, 9, got);
  EXPECT_EQ(got, (std::vector<uint32_t>{5, 6, 7, 8}));
  r->rows_in_code_range(5, 9, 0, 40, got);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(r->to_compact(11).code, 2u);
  // 50 lies in the gap, so it has no code of its own; the reader reports that one range, [10, 12],
  // is below it.
  EXPECT_EQ(r->to_compact(50).ranges_below, 1u);
}

TEST(CompactSpaceModel, RandomClusteredColumnsReadBackAndSearchLikeBruteForce) {
  const uint64_t seed = kavro::test::test_seed();
  SCOPED_TRACE("KAVRO_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  const size_t rounds = kavro::test::sanitized_steps(60);
  for (size_t round = 0; round < rounds; ++round) {
    // A few clusters (IPv4-mapped or IPv6 prefixes) with near and far neighbours.
    std::vector<u128> centres;
    for (size_t c = 1 + rng() % 5; c > 0; --c) {
      // Half the centres put 0xFFFF above a random 32-bit address; the others are random over all
      // 128 bits.
      const u128 base = rng() % 2 == 0 ? (u128{0xFFFF} << 32) | (rng() & 0xFFFFFFFF) : (u128{rng()} << 64) | rng();
      centres.push_back(base);
    }
    std::vector<u128> rows;
    for (size_t n = rng() % 3000; n > 0; --n) {
      const u128 c = centres[rng() % centres.size()];
      // The spread is 3 for a quarter of the rows, and 1000 or 2^30 for three eighths each, which
      // mixes tight runs with wide gaps inside a cluster.
      const uint64_t spread = rng() % 4 == 0 ? 3 : rng() % 2 == 0 ? 1000 : uint64_t{1} << 30;
      rows.push_back(c + rng() % spread);
    }
    if (round % 10 == 0) rows.push_back(kU128Max), rows.push_back(0);
    auto r = open_ok(write(rows));
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->row_count(), rows.size());
    ASSERT_EQ(r->iter_vals(), rows) << "round " << round;
    // An empty column must still open and read back, but it has no row to draw query bounds from,
    // and the modulo below would divide by zero.
    if (rows.empty()) continue;
    EXPECT_LE(r->num_bits(), 32);
    std::vector<uint32_t> got;
    for (int q = 0; q < 30; ++q) {
      // Bounds fall within 2 of a stored value, where ranges begin and end. Next to 0 or the
      // largest value they wrap around, and the swap puts them back in order.
      u128 a = rows[rng() % rows.size()] + (rng() % 5) - 2;
      u128 b = rows[rng() % rows.size()] + (rng() % 5) - 2;
      if (b < a) std::swap(a, b);
      const uint32_t start = static_cast<uint32_t>(rng() % (rows.size() + 1));
      // The end may equal the start, for an empty window, or pass the last row, which the scan
      // below clamps.
      const uint32_t end = static_cast<uint32_t>(start + rng() % (rows.size() + 10));
      r->rows_in_value_range(a, b, start, end, got);
      std::vector<uint32_t> want;
      for (uint32_t i = start; i < std::min<size_t>(end, rows.size()); ++i) {
        if (rows[i] >= a && rows[i] <= b) want.push_back(i);
      }
      ASSERT_EQ(got, want) << "round " << round;
    }
  }
}

TEST(CompactSpaceDamage, DamagedValueBytesAreRefusedAtOpen) {
  // Twenty rows of 10, 11, 12 and 100: ranges [10, 12] and [100, 100].
  std::vector<u128> rows;
  for (int i = 0; i < 20; ++i) rows.push_back(i % 4 == 3 ? 100 : 10 + i % 4);
  const Bytes good = write(rows);
  ASSERT_NE(open_ok(good), nullptr);
  ASSERT_EQ(open_ok(good)->ranges().size(), 2u);
  const size_t footer_len_at = good.size() - 4;
  const Bytes footer = footer_of(good);
  const size_t footer_at = footer_len_at - footer.size();
  // Offsets inside the footer: 8 zero bytes, min (1 byte), max (1), num_vals (1), num_bits, num_ranges, ranges.
  const size_t num_bits_at = footer_at + 11;
  const size_t num_ranges_at = footer_at + 12;
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
    IoErrorKind kind;
    // Null means that only the error kind is checked.
    const char* message;
  };
  auto set_footer_len = [&](Bytes& b, uint32_t len) { std::memcpy(b.data() + b.size() - 4, &len, 4); };
  // Some damage works through the meaning of the fields. With one range left, the rows of 100 keep
  // code 4 although only codes 1 to 3 exist. Setting the second-to-last range byte to 0 turns the
  // distance of 88 from 12 to 100 into 0, so the second range starts at 12, inside the first. A
  // count of 100 rows asks for 300 bits where 20 rows were packed at 3 bits each.
  const std::vector<Case> cases = {
      {"no bytes", [](Bytes& b) { b.clear(); }, IoErrorKind::InvalidData, "Reach end of buffer while reading VInt"},
      {"no codec byte", [](Bytes& b) { b.resize(1); }, IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
      {"an unknown codec", [](Bytes& b) { b[1] = 2; }, IoErrorKind::InvalidData, "Unknown code `2.`"},
      {"fewer than 4 bytes of codec", [](Bytes& b) { b.resize(4); }, IoErrorKind::InvalidData, nullptr},
      {"a footer length past the bytes", [&](Bytes& b) { set_footer_len(b, 1000); }, IoErrorKind::InvalidData,
       nullptr},
      {"a footer shorter than its 8 bytes", [&](Bytes& b) { set_footer_len(b, 7); }, IoErrorKind::UnexpectedEof,
       "failed to fill whole buffer"},
      {"a VInt running out of the footer", [&](Bytes& b) { set_footer_len(b, 9), b[footer_len_at - 9] = 0x05; },
       IoErrorKind::InvalidData, "Reach end of buffer while reading VInt"},
      {"a width of 57", [&](Bytes& b) { b[num_bits_at] = 57; }, IoErrorKind::InvalidData, nullptr},
      {"a width of 65", [&](Bytes& b) { b[num_bits_at] = 65; }, IoErrorKind::InvalidData, nullptr},
      {"codes past the ranges", [&](Bytes& b) { b[num_ranges_at] = 0x81; }, IoErrorKind::InvalidData, nullptr},
      {"ranges that overlap", [&](Bytes& b) { b[footer_len_at - 2] = 0x80; }, IoErrorKind::InvalidData, nullptr},
      {"more ranges than bytes", [&](Bytes& b) { b[num_ranges_at] = 0xFF; }, IoErrorKind::InvalidData, nullptr},
      {"a code of 0", [](Bytes& b) { b[2] = 0; }, IoErrorKind::InvalidData, nullptr},
      {"a code area shorter than its rows", [&](Bytes& b) { b[footer_at + 10] = 0x80 | 100; },
       IoErrorKind::InvalidData, nullptr},
      {"a VInt past 128 bits", [&](Bytes& b) {
         // Keeps everything before the footer and writes a new one: 8 zero bytes, then 19 bytes
         // without an end mark and a final 0x80. The 19 bytes alone carry 133 bits, and the footer
         // is 8 + 19 + 1 = 28 bytes long.
         Bytes t(b.begin(), b.begin() + static_cast<ptrdiff_t>(footer_at));
         t.insert(t.end(), 8, 0);
         t.insert(t.end(), 19, 0x7F);
         t.push_back(0x80);
         const uint32_t len = 28;
         t.insert(t.end(), reinterpret_cast<const uint8_t*>(&len), reinterpret_cast<const uint8_t*>(&len) + 4);
         b = t;
       },
       IoErrorKind::InvalidData, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case damages a fresh copy, so the damage does not add up from case to case.
    Bytes b = good;
    c.damage(b);
    auto r = open_u128_values(OwnedBytes(b));
    ASSERT_FALSE(r.ok());
    ASSERT_NE(r.error().io_error(), nullptr) << r.error().to_string();
    EXPECT_EQ(r.error().io_error()->kind(), c.kind) << r.error().to_string();
    if (c.message != nullptr) {
      EXPECT_EQ(r.error().io_error()->message(), c.message);
    }
  }
}

}  // namespace
}  // namespace skarvel::columnar
