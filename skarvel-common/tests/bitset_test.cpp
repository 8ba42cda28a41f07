/*
 * Checks the bit set and its read-only form from both sides: the exact bytes written, and what
 * those bytes give once opened. The layout is a four-byte little-endian max value, then 64-bit
 * words holding value v at bit v % 64 of word v / 64. Helpers spell these bytes out by hand, so
 * writer and reader are each held to the layout and not merely to each other. Further tests cover
 * iterator skipping, the intersection of two sets, and random sets compared with a std::set.
 */
#include "skarvel-common/bitset.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/seed.h"

namespace skarvel {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes serialized(const BitSet& s) {
  Bytes out;
  s.serialize(out);
  return out;
}

// Low byte first: 130 gives {130, 0, 0, 0}.
Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kFull(8, 0xFF);
// One eight-byte word with its n lowest bits set: n = 2 gives a first byte of 3, then seven zeros.
// n must not exceed 64, or the write leaves the vector.
Bytes word_low_bits(unsigned n) {
  Bytes w(8, 0);
  for (unsigned i = 0; i < n; ++i) w[i / 8] |= uint8_t(1u << (i % 8));
  return w;
}

std::vector<uint32_t> iterate(const ReadOnlyBitSet& s) {
  std::vector<uint32_t> out;
  ReadOnlyBitSetIter it = s.iter();
  while (auto v = it.next()) out.push_back(*v);
  return out;
}

TEST(BitSet, GoldenDelBodiesOfFullSets) {
  struct Row {
    uint32_t max;
    Bytes bytes;
  };
  // 130 is 64 + 64 + 2, so two full words and a third with two bits set; the unused high bits must
  // be written as zeros.
  const Row rows[] = {
      {0, le32(0)},
      {64, concat({le32(64), kFull})},
      {65, concat({le32(65), kFull, word_low_bits(1)})},
      {130, concat({le32(130), kFull, kFull, word_low_bits(2)})},
  };
  for (const Row& r : rows) {
    const BitSet full = BitSet::with_max_value_and_full(r.max);
    EXPECT_EQ(full.len(), r.max);
    EXPECT_EQ(serialized(full), r.bytes) << r.max;
    const Result<ReadOnlyBitSet> read = ReadOnlyBitSet::open(OwnedBytes(r.bytes));
    ASSERT_TRUE(read.ok()) << read.error().to_string();
    EXPECT_EQ(read->num_set_bits(), r.max);
    EXPECT_EQ(read->max_value(), r.max);
    EXPECT_EQ(iterate(*read).size(), r.max);
  }
  // An empty set still writes its words: 65 values need two, hence 16 zero bytes.
  EXPECT_EQ(serialized(BitSet::with_max_value(65)), concat({le32(65), Bytes(16, 0)}));
}

TEST(BitSet, LenCountsOnlyChanges) {
  BitSet s = BitSet::with_max_value(100);
  s.insert(7);
  s.insert(7);
  EXPECT_EQ(s.len(), 1u);
  s.remove(8);
  EXPECT_EQ(s.len(), 1u);
  s.remove(7);
  EXPECT_EQ(s.len(), 0u);
  EXPECT_FALSE(s.contains(7));
}

TEST(BitSetDeathTest, ValuesAtOrAboveMaxValueStop) {
  BitSet s = BitSet::with_max_value(65);
  EXPECT_DEATH(s.insert(65), "index out of range");
  // 127 would still fit in the second word (64 to 127), so checking the word index alone would let
  // it through.
  EXPECT_DEATH(s.insert(127), "index out of range");
  EXPECT_DEATH(s.remove(200), "index out of range");
}

TEST(ReadOnlyBitSet, RefusesBytesThatAreNoBitSet) {
  // The first two are shorter than the four-byte header. The last claims a max value that needs
  // 67108864 words, with only one present.
  const Bytes cases[] = {
      {},
      {1, 0, 0},
      concat({le32(65), kFull}),                  // one word short: contains would read past it
      concat({le32(64), kFull, kFull}),           // a word too many
      concat({le32(64), kFull, Bytes{1, 2, 3}}),  // not whole words
      concat({le32(0xFFFFFFFF), kFull}),
  };
  for (const Bytes& b : cases) {
    const Result<ReadOnlyBitSet> r = ReadOnlyBitSet::open(OwnedBytes(b));
    ASSERT_FALSE(r.ok()) << b.size();
    EXPECT_TRUE(r.error().is_io(IoErrorKind::InvalidData));
  }
}

TEST(ReadOnlyBitSet, BitsAtOrAboveMaxValueAreNeitherCountedNorYielded) {
  // A file not written here: the last word has every bit set.
  const Result<ReadOnlyBitSet> r = ReadOnlyBitSet::open(OwnedBytes(concat({le32(70), kFull, kFull})));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->num_set_bits(), 70u);
  const std::vector<uint32_t> values = iterate(*r);
  ASSERT_EQ(values.size(), 70u);
  EXPECT_EQ(values.back(), 69u);
}

TEST(ReadOnlyBitSet, ContainsIsBitVOfTheBytes) {
  BitSet s = BitSet::with_max_value(200);
  // Both ends of the first word, the start of the second and the highest value allowed.
  for (uint32_t v : {0u, 9u, 63u, 64u, 199u}) s.insert(v);
  const ReadOnlyBitSet r = *ReadOnlyBitSet::open(OwnedBytes(serialized(s)));
  for (uint32_t v = 0; v < 200; ++v) EXPECT_EQ(r.contains(v), s.contains(v)) << v;
}

TEST(ReadOnlyBitSetDeathTest, ContainsPastTheWordsStops) {
  const ReadOnlyBitSet r = *ReadOnlyBitSet::open(OwnedBytes(concat({le32(64), kFull})));
  EXPECT_DEATH((void)r.contains(64), "index out of bounds");
}

TEST(ReadOnlyBitSet, AdvanceByAndNthSkipWithoutYielding) {
  BitSet s = BitSet::with_max_value(300);
  for (uint32_t v : {3u, 70u, 71u, 200u, 299u}) s.insert(v);
  const ReadOnlyBitSet r = *ReadOnlyBitSet::open(OwnedBytes(serialized(s)));
  ReadOnlyBitSetIter it = r.iter();
  // advance_by returns the steps it could not take: skipping 3 and 70 leaves 0. nth(1) then passes
  // over 200 and yields 299.
  EXPECT_EQ(it.advance_by(2), 0u);
  EXPECT_EQ(it.next(), 71u);
  EXPECT_EQ(it.nth(1), 299u);
  EXPECT_EQ(it.next(), std::nullopt);
  EXPECT_EQ(it.size_hint().second, std::optional<size_t>(0));
  ReadOnlyBitSetIter again = r.iter();
  EXPECT_EQ(again.size_hint().second, std::nullopt);
  // Five values for seven steps leaves 2 untaken.
  EXPECT_EQ(again.advance_by(7), 2u);
  EXPECT_EQ(r.iter().nth(5), std::nullopt);
}

// The deleted values must be below max, since remove stops the program otherwise.
ReadOnlyBitSet alive_set(uint32_t max, std::initializer_list<uint32_t> deleted) {
  BitSet s = BitSet::with_max_value_and_full(max);
  for (uint32_t v : deleted) s.remove(v);
  return *ReadOnlyBitSet::open(OwnedBytes(serialized(s)));
}

TEST(IntersectAliveBitset, NoneWithNoneIsNoneAndASetAloneComesBackUnchanged) {
  EXPECT_FALSE(intersect_alive_bitset(std::nullopt, std::nullopt).has_value());
  const ReadOnlyBitSet set = alive_set(70, {1, 65});
  // Both argument orders are tried; 70 values less 2 deleted leaves 68.
  for (const auto& got : {intersect_alive_bitset(set, std::nullopt), intersect_alive_bitset(std::nullopt, set)}) {
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->max_value(), 70u);
    EXPECT_EQ(got->num_set_bits(), 68u);
    EXPECT_EQ(iterate(*got), iterate(set));
  }
}

TEST(IntersectAliveBitset, TwoSetsKeepTheDocumentsAliveInBothAndCountThemAgain) {
  // Across a word boundary, with a shared deletion counted once.
  const ReadOnlyBitSet left = alive_set(130, {0, 63, 64, 129});
  const ReadOnlyBitSet right = alive_set(130, {63, 100});
  const std::optional<ReadOnlyBitSet> both = intersect_alive_bitset(left, right);
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->max_value(), 130u);
  // Five distinct deletions (0, 63, 64, 100, 129) from 130. Adding up each side's deletions would
  // take 63 off twice and give 124.
  EXPECT_EQ(both->num_set_bits(), 125u);
  std::vector<uint32_t> expected;
  for (uint32_t v = 0; v < 130; ++v) {
    if (v != 0 && v != 63 && v != 64 && v != 100 && v != 129) expected.push_back(v);
  }
  EXPECT_EQ(iterate(*both), expected);
  for (uint32_t v = 0; v < 130; ++v) EXPECT_EQ(both->contains(v), left.contains(v) && right.contains(v)) << v;
}

TEST(IntersectAliveBitset, BitsPastMaxValueInAFileAreNotCounted) {
  // A foreign file whose last word has its tail set, and-ed with a clean one.
  const ReadOnlyBitSet foreign = *ReadOnlyBitSet::open(OwnedBytes(concat({le32(70), kFull, kFull})));
  // With the same set on both sides, bits 70 to 127 survive the AND, so the count itself has to
  // stop at max value.
  const std::optional<ReadOnlyBitSet> both = intersect_alive_bitset(foreign, foreign);
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->num_set_bits(), 70u);
  EXPECT_EQ(iterate(*both).size(), 70u);
}

TEST(IntersectAliveBitsetDeathTest, SetsOfDifferentSizesStop) {
  EXPECT_DEATH((void)intersect_alive_bitset(alive_set(64, {}), alive_set(65, {})), "intersecting alive bit sets");
  // 10 and 11 both fit in one word, so comparing word counts would not tell these sets apart.
  EXPECT_DEATH((void)intersect_alive_bitset(alive_set(10, {}), alive_set(11, {})), "intersecting alive bit sets");
}

TEST(BitSet, RandomSetsRoundTripAgainstStdSet) {
  const uint64_t seed = kavro::test::test_seed();
  // A failure prints the seed, so the same sequence can be drawn again.
  SCOPED_TRACE("KAVRO_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  for (int round = 0; round < 200; ++round) {
    const uint32_t max = static_cast<uint32_t>(rng() % 1000);
    BitSet s = BitSet::with_max_value(max);
    std::set<uint32_t> model;
    // max can be 0; the loop is then skipped, which avoids a modulo by zero and leaves an empty
    // set to round-trip.
    for (int i = 0; max > 0 && i < 300; ++i) {
      const uint32_t v = static_cast<uint32_t>(rng() % max);
      if (rng() % 3 == 0) {
        s.remove(v);
        model.erase(v);
      } else {
        s.insert(v);
        model.insert(v);
      }
    }
    ASSERT_EQ(s.len(), model.size());
    const Result<ReadOnlyBitSet> r = ReadOnlyBitSet::open(OwnedBytes(serialized(s)));
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->num_set_bits(), model.size());
    // std::set iterates in ascending order, so this checks the iterator's order as well as its
    // values.
    ASSERT_EQ(iterate(*r), std::vector<uint32_t>(model.begin(), model.end()));
  }
}

}  // namespace
}  // namespace skarvel
