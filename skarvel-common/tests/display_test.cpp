/*
 * Pins the exact text of format_byte_count and format_datetime. Tables cover the unit thresholds
 * and both ends of the int64 nanosecond range, and a seeded random loop compares whole seconds
 * with gmtime_r and strftime.
 */
#include "skarvel-common/display.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <limits>
#include <random>
#include <string>

#include "support/seed.h"

namespace skarvel {
namespace {

TEST(ByteCount, UnitsByTheLargestThresholdReached) {
  // The unit is chosen before rounding: 999999 is still under 1000000, so it prints as 1000.00 KB
  // and not as 1.00 MB.
  const std::pair<uint64_t, const char*> rows[] = {
      {0, "0 B"},         {999, "999 B"},           {1000, "1.00 KB"},   {1500, "1.50 KB"},
      {999999, "1000.00 KB"}, {1000000, "1.00 MB"}, {2500000000, "2.50 GB"}, {1000000000000, "1.00 TB"},
      {3000000000000000, "3.00 PB"},
  };
  for (const auto& [v, want] : rows) EXPECT_EQ(format_byte_count(v), want) << v;
}

TEST(DateTime, Rfc3339InUtcWithTheFractionTrimmed) {
  EXPECT_EQ(format_datetime(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_datetime(1500000000), "1970-01-01T00:00:01.5Z");
  EXPECT_EQ(format_datetime(-1), "1969-12-31T23:59:59.999999999Z");
  EXPECT_EQ(format_datetime(std::numeric_limits<int64_t>::min()), "1677-09-21T00:12:43.145224192Z");
  EXPECT_EQ(format_datetime(std::numeric_limits<int64_t>::max()), "2262-04-11T23:47:16.854775807Z");
}

TEST(DateTime, WholeSecondsAgreeWithTheCLibrary) {
  const uint64_t seed = kavro::test::test_seed();
  SCOPED_TRACE("KAVRO_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 2000; ++i) {
    // Gives seconds from -9000000000 to 8999999999. Times 1000000000 that stays within int64,
    // whose limit is about 9.22e18, so the product below cannot overflow.
    const int64_t secs = static_cast<int64_t>(rng() % 18000000000ull) - 9000000000ll;
    const std::time_t t = secs;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    ASSERT_EQ(format_datetime(secs * 1000000000), buf) << secs;
  }
}

}  // namespace
}  // namespace skarvel
