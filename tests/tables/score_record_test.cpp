// The score record's layout, written out here byte by byte, and the ranked
// entries it gives.
#include "tables/score_record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace kavro {
namespace {

// Appends the n low bytes of v, lowest first, and drops the rest: 30023 is 0x7547, so with n = 2
// it gives 47 75. The u128 parameter covers the widest field, the 16 bytes of zapped.
void put_le(std::string& out, u128 v, size_t n) {
  for (size_t i = 0; i < n; ++i, v >>= 8) out.push_back(static_cast<char>(v & 0xFF));
}

TEST(ScoreRecord, ReadsAndWritesTheLittleEndianLayout) {
  std::string bytes;
  put_le(bytes, static_cast<u128>(static_cast<uint64_t>(-5)), 8);
  put_le(bytes, 7, 8);
  put_le(bytes, 9, 8);
  put_le(bytes, static_cast<u128>(-i128{3}), 16);
  put_le(bytes, 0x0000123456789abcull, 8);
  put_le(bytes, 1700000000, 4);
  put_le(bytes, 30023, 2);
  bytes.push_back(0x03);
  for (int i = 0; i < 32; ++i) bytes.push_back(static_cast<char>(i));
  // The fields add up to 3 * 8 + 16 + 8 + 4 + 2 + 1 + 32 = 87 bytes.
  ASSERT_EQ(bytes.size(), ScoreRecord::kSize);

  auto r = ScoreRecord::decode(bytes);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->engaged, -5);
  EXPECT_EQ(r->replied, 7);
  EXPECT_EQ(r->reacted, 9);
  EXPECT_TRUE(r->zapped == -3);
  EXPECT_EQ(r->seq, 0x0000123456789abcull);
  EXPECT_EQ(r->created_at, 1700000000u);
  EXPECT_EQ(r->kind, 30023);
  EXPECT_TRUE(r->has_author());
  EXPECT_TRUE(r->is_profile());
  EXPECT_EQ(r->author[31], 31);
  EXPECT_TRUE(r->authored_by(r->author.data()));
  EXPECT_EQ(r->encode(), bytes);

  // The length must match exactly: one byte too few and one too many are both refused.
  EXPECT_FALSE(ScoreRecord::decode(bytes.substr(1)));
  EXPECT_FALSE(ScoreRecord::decode(bytes + "x"));
}

TEST(ScoreRecord, AnAuthorAbsentByItsFlagMatchesNobody) {
  ScoreRecord r;
  // The record is compared with its own author bytes, which are equal for sure, so only the flag
  // can make the answer false.
  EXPECT_FALSE(r.authored_by(r.author.data()));
}

TEST(F64SortKey, SortsAsTheValuesDo) {
  const double xs[] = {-std::numeric_limits<double>::infinity(), -1e300, -2.5, -0.0, 0.0, 1e-300, 1.0, 3.5, 1e300,
                       std::numeric_limits<double>::infinity()};
  // The comparison is strict for each neighbouring pair, so -0.0 and 0.0 get different keys
  // although they are equal as doubles.
  for (size_t i = 1; i < std::size(xs); ++i) EXPECT_LT(f64_sort_key(xs[i - 1]), f64_sort_key(xs[i])) << i;
  // The bits of 1.0 are 0x3FF0000000000000; flipping the sign bit gives this key and puts positive
  // values above negative ones.
  EXPECT_EQ(f64_sort_key(1.0), 0xBFF0000000000000ull);
  // The bits of -1.0 are 0xBFF0000000000000, and a negative value has all its bits inverted, so
  // that larger magnitudes sort lower.
  EXPECT_EQ(f64_sort_key(-1.0), ~0xBFF0000000000000ull);
}

using Ranks = std::vector<std::pair<RankKind, uint64_t>>;

TEST(ScoreRecord, RanksFollowTheSums) {
  const uint32_t half = 86400;
  auto rec = [](int64_t e, int64_t rp, int64_t rc, i128 z, uint64_t seq, bool profile) {
    ScoreRecord r;
    r.engaged = e;
    r.replied = rp;
    r.reacted = rc;
    r.zapped = z;
    r.seq = seq;
    r.created_at = 172800;
    r.flags = profile ? ScoreRecord::kProfileFlag | ScoreRecord::kAuthorPresent : 0;
    return r;
  };
  // The sum 2000 enters the logarithm as 2, in thousands: log2(2) is 1, the age term is 2, and the
  // score is 3.
  const uint64_t hot2000 = f64_sort_key(1.0 + 2.0);  // log2(2) + 172800 / 86400
  struct Case {
    const char* name;
    ScoreRecord r;
    Ranks expected;
  };
  // A zero sum gives no entry, just as a negative one does. In the controversial case 5000 is 1000
  // + 4000, the two sums together. Zaps enter their key unscaled: 7000 stays 7000.0.
  const Case cases[] = {
      {"no seq: nothing", rec(2000, 1000, 1000, 5, 0, false), {}},
      {"engaged only", rec(2000, 0, 0, 0, 9, false), {{RankKind::top, 2000}, {RankKind::hot, hot2000}}},
      {"replied and reacted: controversial",
       rec(2000, 1000, 4000, 0, 9, false),
       {{RankKind::top, 2000}, {RankKind::hot, hot2000}, {RankKind::controversial, f64_sort_key(std::sqrt(5000.0) * 1000)}}},
      {"only replied: no controversial", rec(0, 1000, 0, 0, 9, false), {}},
      {"zapped", rec(0, 0, 0, 7000, 9, false), {{RankKind::zaps, f64_sort_key(7000.0)}}},
      {"negative zapped: no zaps entry", rec(0, 0, 0, -7, 9, false), {}},
      {"negative engaged: no top", rec(-1000, 0, 0, 0, 9, false), {}},
      {"profile: only its zaps", rec(2000, 1000, 1000, 8, 9, true), {{RankKind::profile_zaps, f64_sort_key(8.0)}}},
      {"profile without zaps", rec(2000, 0, 0, 0, 9, true), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.r.ranks(half), c.expected);
  }
}

TEST(RankEntry, KeysAndValuesAreBigEndian) {
  EXPECT_EQ(rank_entry_key(RankKind::controversial, 0x0102), std::string("\x03\x01\x02", 3));
  // The score takes 8 bytes and the seq its low 6, 14 in all. With the high byte first, comparing
  // bytes gives the same order as comparing numbers.
  EXPECT_EQ(rank_entry_value(0x0102030405060708ull, 0x0000a1a2a3a4a5a6ull),
            std::string("\x01\x02\x03\x04\x05\x06\x07\x08\xa1\xa2\xa3\xa4\xa5\xa6", 14));
}

}  // namespace
}  // namespace kavro
