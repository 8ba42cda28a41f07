#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "json_cache/json_cache.h"
#include "support/seed.h"

namespace kavro {
namespace {

constexpr uint64_t kMiB = 1048576;

// An entry costing `json_len + record_len` bytes; the texts name the sequence number
// so a lookup can tell which entry it got.
std::shared_ptr<const JsonCacheEntry> entry(uint64_t seq, uint64_t json_len, uint64_t record_len = 0) {
  auto e = std::make_shared<JsonCacheEntry>();
  std::string tag = std::to_string(seq) + ":";
  std::string json = tag;
  json.resize(std::max<uint64_t>(json_len, tag.size()), 'j');
  json.resize(json_len);
  e->json = std::make_shared<const std::string>(std::move(json));
  e->record.assign(record_len, 'r');
  return e;
}

// Sequence number `k` of shard `shard`.
uint64_t in_shard(size_t shard, uint64_t k) { return k * JsonCache::kShards + shard; }

TEST(JsonCache, EntryOverTheLimitIsDeclined) {
  JsonCache cache;
  cache.insert(3, entry(3, JsonCache::kLimit - 10, 11));
  EXPECT_EQ(cache.get(3), nullptr);
  EXPECT_EQ(cache.shard_total(3), 0u);
  // Exactly the limit fits.
  cache.insert(3, entry(3, JsonCache::kLimit - 10, 10));
  ASSERT_NE(cache.get(3), nullptr);
  EXPECT_EQ(cache.shard_total(3), JsonCache::kLimit);
  // An oversized replacement is declined too and leaves the old entry.
  cache.insert(3, entry(3, JsonCache::kLimit + 1));
  EXPECT_EQ(cache.get(3)->record.size(), 10u);
  cache.insert(4, nullptr);
  EXPECT_EQ(cache.get(4), nullptr);
}

TEST(JsonCache, ShardsAreTheLowFourBits) {
  JsonCache cache;
  cache.insert(2, entry(2, 100));
  // 1 and 17 share shard 1: filling it with them evicts 1 but not 2.
  cache.insert(1, entry(1, 5 * kMiB));
  cache.insert(17, entry(17, 5 * kMiB));
  EXPECT_EQ(cache.get(1), nullptr);
  ASSERT_NE(cache.get(17), nullptr);
  ASSERT_NE(cache.get(2), nullptr);
  EXPECT_EQ(cache.shard_total(1), 5 * kMiB);
  EXPECT_EQ(cache.shard_total(2), 100u);
  for (size_t s = 0; s < JsonCache::kShards; ++s) {
    if (s != 1 && s != 2) {
      EXPECT_EQ(cache.shard_total(s), 0u) << s;
    }
  }
}

TEST(JsonCache, NinthMebibyteEvictsTheFirstEvenAfterALookup) {
  JsonCache cache;
  for (uint64_t k = 0; k < 8; ++k) cache.insert(in_shard(5, k), entry(in_shard(5, k), kMiB - 100, 100));
  EXPECT_EQ(cache.shard_total(5), 8 * kMiB);
  for (uint64_t k = 0; k < 8; ++k) EXPECT_NE(cache.get(in_shard(5, k)), nullptr) << k;

  ASSERT_NE(cache.get(in_shard(5, 0)), nullptr);  // a lookup does not refresh it
  cache.insert(in_shard(5, 8), entry(in_shard(5, 8), kMiB));
  EXPECT_EQ(cache.get(in_shard(5, 0)), nullptr);
  for (uint64_t k = 1; k <= 8; ++k) EXPECT_NE(cache.get(in_shard(5, k)), nullptr) << k;
  EXPECT_EQ(cache.shard_total(5), 8 * kMiB);

  cache.insert(in_shard(5, 9), entry(in_shard(5, 9), 2 * kMiB));
  EXPECT_EQ(cache.get(in_shard(5, 1)), nullptr);
  EXPECT_EQ(cache.get(in_shard(5, 2)), nullptr);
  EXPECT_NE(cache.get(in_shard(5, 3)), nullptr);
  EXPECT_EQ(cache.shard_total(5), 8 * kMiB);
}

// Two queries that missed the same event both render and insert it: the
// second entry replaces the first, at the same cost and in the same place.
TEST(JsonCache, AReplacementOfTheSameEventKeepsTheTotalAndItsPlace) {
  JsonCache cache;
  const auto seq = [](uint64_t k) { return in_shard(6, k); };
  for (uint64_t k = 0; k < 8; ++k) cache.insert(seq(k), entry(seq(k), kMiB - 64, 64));
  auto again = entry(seq(0), kMiB - 64, 64);
  cache.insert(seq(0), again);
  EXPECT_EQ(cache.shard_total(6), 8 * kMiB);
  EXPECT_EQ(cache.get(seq(0)), again);
  // Still first in line: the next insertion evicts it, not seq(1).
  cache.insert(seq(8), entry(seq(8), kMiB));
  EXPECT_EQ(cache.get(seq(0)), nullptr);
  EXPECT_NE(cache.get(seq(1)), nullptr);
  EXPECT_EQ(cache.shard_total(6), 8 * kMiB);
}

TEST(JsonCache, SmallerReplacementLowersTheTotal) {
  JsonCache cache;
  const auto seq = [](uint64_t k) { return in_shard(7, k); };
  for (uint64_t k = 0; k < 8; ++k) cache.insert(seq(k), entry(seq(k), kMiB));
  cache.insert(seq(3), entry(seq(3), 100));
  EXPECT_EQ(cache.shard_total(7), 7 * kMiB + 100);
  EXPECT_EQ(cache.get(seq(3))->json->size(), 100u);
  for (uint64_t k = 0; k < 8; ++k) EXPECT_NE(cache.get(seq(k)), nullptr) << k;  // nothing evicted

  // 7 MiB + 100 and one more MiB is over the limit.
  cache.insert(seq(8), entry(seq(8), kMiB));
  EXPECT_EQ(cache.get(seq(0)), nullptr);
  EXPECT_NE(cache.get(seq(1)), nullptr);
  EXPECT_EQ(cache.shard_total(7), 7 * kMiB + 100);

  // Evicting the shrunken entry takes off what it costs now, not what it cost first.
  cache.insert(seq(9), entry(seq(9), kMiB));  // evicts 1
  cache.insert(seq(10), entry(seq(10), kMiB));  // evicts 2
  cache.insert(seq(11), entry(seq(11), kMiB - 100));  // 8 MiB: evicts nothing
  EXPECT_NE(cache.get(seq(3)), nullptr);
  EXPECT_EQ(cache.shard_total(7), 8 * kMiB);
  cache.insert(seq(12), entry(seq(12), 50));  // evicts 3 (100 bytes), then fits
  EXPECT_EQ(cache.get(seq(3)), nullptr);
  EXPECT_NE(cache.get(seq(4)), nullptr);
  EXPECT_EQ(cache.shard_total(7), 8 * kMiB - 50);
}

TEST(JsonCache, LargerReplacementEvictsFromTheFront) {
  JsonCache cache;
  const auto seq = [](uint64_t k) { return in_shard(9, k); };
  for (uint64_t k = 0; k < 7; ++k) cache.insert(seq(k), entry(seq(k), kMiB));
  cache.insert(seq(7), entry(seq(7), kMiB - 100));
  // Growing up to the limit exactly evicts nothing.
  cache.insert(seq(7), entry(seq(7), kMiB));
  EXPECT_EQ(cache.shard_total(9), 8 * kMiB);
  EXPECT_NE(cache.get(seq(0)), nullptr);
  // Past it, the oldest goes.
  cache.insert(seq(2), entry(seq(2), kMiB + 50));
  EXPECT_EQ(cache.get(seq(0)), nullptr);
  EXPECT_EQ(cache.get(seq(2))->json->size(), kMiB + 50);
  EXPECT_EQ(cache.shard_total(9), 7 * kMiB + 50);
  // A replacement of the oldest entry itself can evict it; its new cost is taken off.
  cache.insert(seq(1), entry(seq(1), 2 * kMiB));
  EXPECT_EQ(cache.get(seq(1)), nullptr);
  EXPECT_EQ(cache.shard_total(9), 6 * kMiB + 50);
}

TEST(JsonCache, HeldEntryOutlivesEviction) {
  JsonCache cache;
  cache.insert(0, entry(0, 6 * kMiB, 3));
  auto held = cache.get(0);
  ASSERT_NE(held, nullptr);
  auto json = held->json;
  cache.insert(16, entry(16, 6 * kMiB));
  EXPECT_EQ(cache.get(0), nullptr);
  EXPECT_EQ(held->json->size(), 6 * kMiB);
  EXPECT_EQ(held->json->substr(0, 2), "0:");
  EXPECT_EQ(held->record, "rrr");
  EXPECT_EQ(json, held->json);
}

// Random inserts in one shard against a plain model of first-in first-out eviction;
// the eviction ring grows and wraps many times over.
TEST(JsonCache, MatchesAModelOverManyInsertions) {
  JsonCache cache;
  std::mt19937_64 rng(12345);
  std::map<uint64_t, uint64_t> costs;  // seq -> cost of the entry it holds
  std::deque<uint64_t> order;
  uint64_t total = 0;
  const int steps = static_cast<int>(test::model_steps(5000));
  for (int step = 0; step < steps; ++step) {
    const uint64_t seq = in_shard(4, rng() % 200);
    // Mostly small entries so that many are held at once, some large ones.
    const uint64_t cost = rng() % 8 == 0 ? rng() % (3 * kMiB) : rng() % 200000;
    cache.insert(seq, entry(seq, cost / 2, cost - cost / 2));
    if (auto it = costs.find(seq); it != costs.end()) {
      total = total - it->second + cost;
      it->second = cost;
    } else {
      costs[seq] = cost;
      order.push_back(seq);
      total += cost;
    }
    while (total > JsonCache::kLimit && !order.empty()) {
      total -= costs[order.front()];
      costs.erase(order.front());
      order.pop_front();
    }
    ASSERT_EQ(cache.shard_total(4), total) << step;
    if (step % 97 == 0) {
      for (uint64_t k = 0; k < 200; ++k) {
        auto got = cache.get(in_shard(4, k));
        auto want = costs.find(in_shard(4, k));
        ASSERT_EQ(got != nullptr, want != costs.end()) << step << " " << k;
        if (got) {
          ASSERT_EQ(got->json->size() + got->record.size(), want->second);
        }
      }
    }
  }
}

TEST(JsonCache, ConcurrentUseKeepsTotalsConsistent) {
  JsonCache cache;
  constexpr int kThreads = 8;
  constexpr uint64_t kSeqs = 512;
  const int steps = static_cast<int>(test::model_steps(20000));
  std::atomic<bool> bad_entry{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(static_cast<uint64_t>(t) + 1);
      for (int step = 0; step < steps; ++step) {
        const uint64_t seq = rng() % kSeqs;
        if (rng() % 2) {
          const uint64_t len = rng() % 8 == 0 ? rng() % kMiB : rng() % 4096 + 8;
          cache.insert(seq, entry(seq, len, rng() % 64));
        } else if (auto got = cache.get(seq)) {
          const std::string tag = std::to_string(seq) + ":";
          if (got->json->size() >= tag.size() && got->json->compare(0, tag.size(), tag) != 0)
            bad_entry = true;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(bad_entry);

  std::vector<uint64_t> sums(JsonCache::kShards, 0);
  for (uint64_t seq = 0; seq < kSeqs; ++seq)
    if (auto got = cache.get(seq)) sums[seq % JsonCache::kShards] += got->json->size() + got->record.size();
  for (size_t s = 0; s < JsonCache::kShards; ++s) {
    EXPECT_EQ(cache.shard_total(s), sums[s]) << s;
    EXPECT_LE(cache.shard_total(s), JsonCache::kLimit) << s;
  }
}

}  // namespace
}  // namespace kavro
