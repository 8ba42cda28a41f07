// The sorted-string table against std::map over random key sets (KAVRO_SEED
// repeats one): empty, one block, more than 128 blocks, keys sharing 16
// bytes and more; every key by key and by ordinal, absent keys, and streams
// between bounds drawn around the keys, for tables with and without values.
#include <gtest/gtest.h>

#include <algorithm>

#include <map>
#include <set>
#include <random>
#include <string>
#include <vector>

#include "skarvel-sstable/tests/sstable_test_support.h"
#include "support/sanitizers.h"
#include "support/seed.h"

namespace skarvel::sstable::test {
namespace {

using KeyMap = std::map<std::string, ByteRange>;

KeyMap random_keys(std::mt19937_64& rng, size_t n, int shape) {
  std::set<std::string> keys;
  const std::string shared = std::string(16 + rng() % 20, 'p') + "\xFF";
  while (keys.size() < n) {
    std::string k;
    switch (shape) {
      case 0:  // short words of few letters: long shared prefixes, many per block
        for (size_t len = rng() % 12; k.size() < len;) k.push_back(static_cast<char>('a' + rng() % 4));
        break;
      case 1:  // a common 16+ byte prefix, then any bytes
        k = shared;
        for (size_t len = rng() % 6; len > 0; --len) k.push_back(static_cast<char>(rng()));
        break;
      default:  // any bytes, some long
        for (size_t len = rng() % (rng() % 8 == 0 ? 600 : 40); k.size() < len;) k.push_back(static_cast<char>(rng()));
        break;
    }
    keys.insert(std::move(k));
  }
  KeyMap out;
  uint64_t at = rng() % 100;
  for (const std::string& k : keys) {
    const uint64_t len = rng() % 3 == 0 ? 0 : rng() % 100000;
    out[k] = {at, at + len};
    at += len;
  }
  return out;
}

std::vector<Bound> bounds_around(std::mt19937_64& rng, const KeyMap& keys, size_t count) {
  std::vector<Bound> out = {Bound::unbounded()};
  std::vector<std::string> at;
  for (size_t i = 0; i < count && !keys.empty(); ++i) {
    auto it = keys.begin();
    std::advance(it, rng() % keys.size());
    std::string k = it->first;
    if (rng() % 3 == 0) k.push_back(static_cast<char>(rng()));
    else if (rng() % 3 == 0 && !k.empty()) k.pop_back();
    at.push_back(k);
  }
  at.push_back("");
  for (const std::string& k : at) {
    out.push_back(Bound::included(k));
    out.push_back(Bound::excluded(k));
  }
  return out;
}

bool passes_lower(const Bound& b, const std::string& k) {
  return b.kind == Bound::Kind::kUnbounded || (b.kind == Bound::Kind::kIncluded ? k >= b.key : k > b.key);
}
bool passes_upper(const Bound& b, const std::string& k) {
  return b.kind == Bound::Kind::kUnbounded || (b.kind == Bound::Kind::kIncluded ? k <= b.key : k < b.key);
}

TEST(SSTableModel, LookupsAndBoundedStreamsAgreeWithAMap) {
  const uint64_t seed = kavro::test::test_seed();
  SCOPED_TRACE("KAVRO_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  const size_t rounds = kavro::test::sanitized_steps(40);
  for (size_t round = 0; round < rounds; ++round) {
    // Every fifth round holds hundreds of blocks: long keys, and lookups of a sample of them.
    const bool big = round % 5 == 1;
    const int shape = big ? 2 : static_cast<int>(round % 3);
    const size_t n = round % 5 == 0 ? rng() % 3 : big ? 20000 + rng() % 20000 : rng() % 1000;
    SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(n) + " keys");
    const KeyMap keys = random_keys(rng, n, shape);
    const bool ranges = round % 2 == 1;
    std::vector<std::string> sorted;
    std::vector<std::pair<std::string, ByteRange>> entries;
    for (const auto& [k, r] : keys) sorted.push_back(k), entries.emplace_back(k, r);
    const Bytes bytes = ranges ? build_ranges(entries) : build(sorted);
    const Dictionary d = open_ok(bytes, ranges ? ValueKind::kRange : ValueKind::kVoid);
    ASSERT_EQ(d.num_terms(), keys.size());

    for (uint64_t o = 0; o < sorted.size(); o += big ? 1 + rng() % 20 : 1 + rng() % 3) {
      auto ord = d.term_ord(sorted[o]);
      ASSERT_TRUE(ord.ok()) << ord.error().to_string();
      ASSERT_EQ(*ord, o);
      std::string key;
      auto found = d.ord_to_term(o, key);
      ASSERT_TRUE(found.ok() && *found);
      ASSERT_EQ(key, sorted[o]);
      if (ranges) {
        auto r = d.get(sorted[o]);
        ASSERT_TRUE(r.ok() && r->has_value());
        ASSERT_EQ(**r, keys.at(sorted[o]));
      }
      // Neighbours that are not keys.
      for (std::string probe : {sorted[o] + '\0', sorted[o] + "\xFF", sorted[o].substr(0, sorted[o].size() / 2)}) {
        auto p = d.term_ord(probe);
        ASSERT_TRUE(p.ok());
        ASSERT_EQ(p->has_value(), keys.count(probe) == 1);
      }
      // Where keys and their neighbours stand: the first key at or above,
      // 2^64 - 1 past the last.
      for (std::string probe : {sorted[o], sorted[o] + '\0', sorted[o] + "\xFF", sorted[o].substr(0, sorted[o].size() / 2)}) {
        auto at = d.ordinal_or_next(probe);
        ASSERT_TRUE(at.ok()) << at.error().to_string();
        const auto next = std::lower_bound(sorted.begin(), sorted.end(), probe);
        const uint64_t want = next == sorted.end() ? ~uint64_t{0} : static_cast<uint64_t>(next - sorted.begin());
        ASSERT_EQ(at->ordinal, want) << probe;
        ASSERT_EQ(at->exact, next != sorted.end() && *next == probe) << probe;
      }
    }
    std::string key;
    auto past = d.ord_to_term(sorted.size(), key);
    ASSERT_TRUE(past.ok());
    EXPECT_FALSE(*past);

    std::vector<std::pair<std::string, uint64_t>> all;
    for (uint64_t o = 0; o < sorted.size(); ++o) all.emplace_back(sorted[o], o);
    ASSERT_EQ(drain(d.stream()), all);
    const std::vector<Bound> bounds = bounds_around(rng, keys, n > 10000 ? 2 : 6);
    for (const Bound& lower : bounds) {
      for (const Bound& upper : bounds) {
        std::vector<std::pair<std::string, uint64_t>> want;
        for (const auto& [k, o] : all) {
          if (passes_lower(lower, k) && passes_upper(upper, k)) want.emplace_back(k, o);
        }
        auto s = d.range(lower, upper);
        ASSERT_EQ(drain(std::move(s)), want);
      }
    }
    if (ranges && !sorted.empty()) {
      // Values come with streamed keys too.
      auto s = d.stream();
      ASSERT_TRUE(s.ok());
      for (const std::string& k : sorted) {
        auto more = s->advance();
        ASSERT_TRUE(more.ok() && *more);
        ASSERT_EQ(s->value(), keys.at(k));
      }
    }
  }
}

}  // namespace
}  // namespace skarvel::sstable::test
