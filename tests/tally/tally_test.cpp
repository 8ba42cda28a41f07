// The tally sketch: counting and saturation, the estimate as the row minimum,
// and a Zipf stream of tags keys within the sketch's bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/seed.h"
#include "tally/tally.h"

namespace kavro {
namespace {

TEST(Tally, CountsAndSaturates) {
  TallySketch t;
  EXPECT_EQ(t.estimate("k"), 0);
  EXPECT_EQ(t.increment("k"), 1);
  EXPECT_EQ(t.increment("k"), 2);
  EXPECT_EQ(t.estimate("k"), 2);
  EXPECT_EQ(t.estimate("other"), 0);
  for (int i = 2; i < 65535; ++i) t.increment("k");
  EXPECT_EQ(t.estimate("k"), 65535);
  EXPECT_EQ(t.increment("k"), 65535);
  EXPECT_EQ(t.increment("k"), 65535);
  EXPECT_EQ(t.estimate("k"), 65535);
  EXPECT_EQ(t.estimate("other"), 0);
}

TEST(Tally, EstimateIsTheRowMinimum) {
  // Find a key that shares its row-0 counter with "popular" but no other row.
  TallySketch t;
  const size_t target = TallySketch::index_of("popular", 0);
  std::string twin;
  for (int i = 0; i < 20'000'000 && twin.empty(); ++i) {
    std::string k = "k" + std::to_string(i);
    if (TallySketch::index_of(k, 0) == target) twin = k;
  }
  ASSERT_FALSE(twin.empty());
  for (int i = 0; i < 50; ++i) t.increment("popular");
  // The shared counter stands at 50, the twin's other three at 0.
  EXPECT_EQ(t.estimate(twin), 0);
  EXPECT_EQ(t.increment(twin), 1);
  EXPECT_EQ(t.estimate("popular"), 50);
}

// A Zipf stream of tags keys (exponent 1.1) against exact counts: no key is
// under-counted (short of saturation), the mean overcount stays within the
// sketch's N / 2^20 per key, and the tail within the blocked layout's
// 1/a + b^-4 at a * b * N / 2^20 (a = 8, b = 2).
TEST(Tally, ZipfStreamStaysWithinTheSketchsBounds) {
  const uint64_t seed = test::test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (rerun with KAVRO_SEED)");
  std::mt19937_64 rng(seed);
  constexpr size_t kKeys = 200'000, kIncrements = 2'000'000;
  std::vector<std::string> keys(kKeys);
  for (auto& k : keys) {
    k = std::string("\x01p\x21\x01", 4);
    for (int i = 0; i < 32; ++i) k.push_back(static_cast<char>(rng()));
    k += std::string("\x00\x01", 2);
  }
  std::vector<double> cdf(kKeys);
  double sum = 0;
  for (size_t i = 0; i < kKeys; ++i) cdf[i] = sum += std::pow(static_cast<double>(i + 1), -1.1);
  std::uniform_real_distribution<double> u(0, sum);

  TallySketch t;
  std::vector<uint64_t> exact(kKeys);
  for (size_t n = 0; n < kIncrements; ++n) {
    const size_t i = std::min<size_t>(std::lower_bound(cdf.begin(), cdf.end(), u(rng)) - cdf.begin(), kKeys - 1);
    ++exact[i];
    t.increment(keys[i]);
  }
  ASSERT_GT(exact[0], TallySketch::kMax);  // the head saturates

  const double per_key = static_cast<double>(kIncrements) / static_cast<double>(TallySketch::kRowSize);
  double over_sum = 0;
  size_t tail = 0, under = 0;
  for (size_t i = 0; i < kKeys; ++i) {
    const uint64_t want = std::min<uint64_t>(exact[i], TallySketch::kMax);
    const uint16_t est = t.estimate(keys[i]);
    if (est < want) ++under;
    const double over = static_cast<double>(est) - static_cast<double>(want);
    over_sum += over;
    if (over > 16 * per_key) ++tail;
  }
  EXPECT_EQ(under, 0u);
  EXPECT_LE(over_sum / kKeys, per_key);
  EXPECT_LE(static_cast<double>(tail) / kKeys, 1.0 / 8 + 1.0 / 16);
}

}  // namespace
}  // namespace kavro
