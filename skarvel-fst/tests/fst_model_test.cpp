// The FST against std::map over random key sets (KAVRO_SEED repeats one):
// lookups of keys, non-keys and prefixes, streams over every pair of bounds,
// and unions of 1 to 8 FSTs. The key sets hold the empty key, runs of 0xFF,
// shared prefixes, nodes of 32, 33 and 256 transitions and values near 2^64.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "skarvel-fst/raw/ops.h"
#include "skarvel-fst/tests/fst_test_support.h"
#include "skarvel-fst/tests/relay_keys.h"
#include "support/sanitizers.h"
#include "support/seed.h"

namespace skarvel::fst::test {
namespace {

#ifdef KAVRO_TEST_ASAN
// The union test takes 1 + round % 8 FSTs, so fewer than 8 rounds would leave its larger unions
// untried.
constexpr int kRounds = 12;
#else
constexpr int kRounds = 80;
#endif

// All draws come from one generator, so a seed repeats a run only while the calls stay in the same
// order; an added draw changes everything after it.
class KeyGen {
 public:
  explicit KeyGen(uint64_t seed) : rng_(seed) {}

  // Gives 0 to n - 1. For n = 0 it returns 0 without a draw, which avoids a division by zero.
  uint64_t below(uint64_t n) { return n == 0 ? 0 : rng_() % n; }

  uint64_t value() {
    switch (below(3)) {
      case 0: return below(1000);
      // Values within 1000 of the largest u64 take up all eight bytes and leave no room for a sum
      // that goes too high.
      case 1: return std::numeric_limits<uint64_t>::max() - below(1000);
      default: return rng_();
    }
  }

  std::string word(size_t max_len) {
    // Four symbols make shared prefixes and suffixes frequent. The zero byte and 0xFF are the ends
    // of the byte order, where a signed comparison or a C string would go wrong.
    static const std::string kSmall = std::string("ab\xff", 3) + std::string(1, '\0');
    std::string k;
    const size_t len = below(max_len + 1);
    for (size_t i = 0; i < len; ++i) {
      switch (alphabet_) {
        case 0: k.push_back(kSmall[below(kSmall.size())]); break;
        case 1: k.push_back(static_cast<char>('a' + below(26))); break;
        default: k.push_back(static_cast<char>(below(256))); break;
      }
    }
    return k;
  }

  // n is a target, not an exact size: a fan begun at n - 1 keys can end at n + 255, and n = 0 may
  // still give the empty key. A repeated key only replaces its value, so the loop draws again.
  KeyMap keys(size_t n) {
    alphabet_ = static_cast<int>(below(3));
    KeyMap out;
    if (below(3) == 0) out[""] = value();
    std::vector<std::string> made;
    while (out.size() < n) {
      std::string k;
      switch (below(6)) {
        case 0:
        case 1: k = word(12); break;
        case 2:  // a key sharing a prefix with an earlier one
          // This continue belongs to the while loop: with no earlier key to share with, another
          // case is drawn.
          if (made.empty()) continue;
          k = made[below(made.size())];
          k.resize(below(k.size() + 1));
          k += word(6);
          break;
        case 3:  // a run of 0xFF
          k = word(4) + std::string(1 + below(8), '\xff');
          break;
        default: {  // a node of 32, 33 or 256 transitions
          std::string prefix = made.empty() ? word(3) : made[below(made.size())].substr(0, below(4));
          const uint64_t fan = std::vector<uint64_t>{32, 33, 256}[below(3)];
          std::vector<int> bytes(256);
          for (int i = 0; i < 256; ++i) bytes[i] = i;
          // The shuffle makes the first fan bytes distinct, so the transitions are scattered over
          // the byte range rather than consecutive.
          std::shuffle(bytes.begin(), bytes.end(), rng_);
          // A fan starts with at most n - 1 keys, so the size limit never cuts it short, even at
          // 256.
          for (uint64_t i = 0; i < fan && out.size() < n + 256; ++i) {
            out[prefix + static_cast<char>(bytes[i])] = value();
          }
          // Skips the lines after the switch, so fan keys are stored but do not serve as prefixes
          // for later keys.
          continue;
        }
      }
      made.push_back(k);
      out[k] = value();
    }
    return out;
  }

  std::mt19937_64& rng() { return rng_; }

 private:
  std::mt19937_64 rng_;
  // Drawn anew by keys() and then used by word(), so lookups and bounds made after a key set use
  // the same alphabet as its words.
  int alphabet_ = 0;
};

// std::string compares chars as unsigned bytes, so 0xFF sorts last here, the order the streams are
// checked against.
bool in_bound_lower(const FstBound& b, const std::string& k) {
  switch (b.kind) {
    case FstBound::Kind::kUnbounded: return true;
    case FstBound::Kind::kIncluded: return k >= b.key;
    case FstBound::Kind::kExcluded: return k > b.key;
  }
  return false;
}

bool in_bound_upper(const FstBound& b, const std::string& k) {
  switch (b.kind) {
    case FstBound::Kind::kUnbounded: return true;
    case FstBound::Kind::kIncluded: return k <= b.key;
    case FstBound::Kind::kExcluded: return k < b.key;
  }
  return false;
}

// Gives 1 + 2 * (n + 1) bounds if there are keys: 27 for n = 12, 11 for n = 4. Each is made from a
// key as it is, cut short or made one byte longer, or from an unrelated word.
std::vector<FstBound> bounds_around(KeyGen& gen, const KeyMap& keys, size_t n) {
  std::vector<std::string> at = {""};
  std::vector<std::string> all;
  for (const auto& [k, v] : keys) all.push_back(k);
  for (size_t i = 0; i < n && !all.empty(); ++i) {
    std::string k = all[gen.below(all.size())];
    switch (gen.below(4)) {
      case 0: break;
      case 1: k.resize(gen.below(k.size() + 1)); break;
      case 2: k.push_back(static_cast<char>(gen.below(256))); break;
      default: k = gen.word(5); break;
    }
    at.push_back(k);
  }
  std::vector<FstBound> out = {FstBound::unbounded()};
  for (const std::string& k : at) {
    out.push_back(FstBound::included(k));
    out.push_back(FstBound::excluded(k));
  }
  return out;
}

TEST(FstModel, LookupsAndStreamsAgreeWithAMap) {
  const uint64_t seed = kavro::test::test_seed();
  SCOPED_TRACE("KAVRO_SEED=" + std::to_string(seed));
  KeyGen gen(seed);
  for (int round = 0; round < kRounds; ++round) {
    // Every fourth round has at most 4 keys; of the others, those divisible by 3 draw below 3000
    // and the rest below 300.
    const size_t n = round % 4 == 0 ? gen.below(5) : gen.below(round % 3 == 0 ? 3000 : 300);
    const KeyMap keys = gen.keys(n);
    const Fst fst = open(build(keys));
    EXPECT_EQ(fst.len(), keys.size());
    // The ASSERT leaves only this lambda, so the test goes on with the next key. Whether a key
    // should be found is decided by the map, since a cut or changed key may itself be in the set.
    auto check_get = [&](const std::string& k) {
      auto got = fst.get(k);
      ASSERT_TRUE(got.ok()) << got.error().to_string();
      const auto it = keys.find(k);
      if (it == keys.end()) {
        EXPECT_FALSE(got->has_value()) << format_key(k);
      } else {
        EXPECT_EQ(*got, it->second) << format_key(k);
      }
    };
    for (const auto& [k, v] : keys) {
      check_get(k);
      for (size_t cut = 0; cut < k.size(); ++cut) check_get(k.substr(0, cut));
      check_get(k + static_cast<char>(gen.below(256)));
      if (!k.empty()) {
        std::string other = k;
        other.back() = static_cast<char>(gen.below(256));
        check_get(other);
      }
    }
    for (int i = 0; i < 50; ++i) check_get(gen.word(8));
    EXPECT_EQ(stream(fst), pairs(keys));

    // Each pair of bounds walks the whole map, so large sets get 11 * 11 = 121 pairs instead of 27
    // * 27 = 729.
    const std::vector<FstBound> bounds = bounds_around(gen, keys, keys.size() > 1000 ? 4 : 12);
    for (const FstBound& lower : bounds) {
      // Pairs with the lower bound above the upper are included; the map then gives an empty list,
      // and the stream must too.
      for (const FstBound& upper : bounds) {
        Pairs want;
        for (const auto& [k, v] : keys) {
          if (in_bound_lower(lower, k) && in_bound_upper(upper, k)) want.emplace_back(k, v);
        }
        ASSERT_EQ(stream(fst, lower, upper), want)
            << "lower " << static_cast<int>(lower.kind) << " " << format_key(lower.key) << ", upper "
            << static_cast<int>(upper.kind) << " " << format_key(upper.key);
      }
    }
  }
}

TEST(FstModel, UnionsOfOneToEightFstsListEachKeyOnceWithItsPairsByValue) {
  const uint64_t seed = kavro::test::test_seed();
  SCOPED_TRACE("KAVRO_SEED=" + std::to_string(seed));
  KeyGen gen(seed);
  for (int round = 0; round < kRounds; ++round) {
    const size_t count = 1 + round % 8;
    const KeyMap pool = gen.keys(gen.below(400));
    std::vector<Fst> fsts;
    std::map<std::string, std::vector<StreamValue>> want;
    for (size_t s = 0; s < count; ++s) {
      KeyMap part;
      for (const auto& [k, v] : pool) {
        // Each stream takes a key with even odds. A key that none takes never enters want, so the
        // union must not list it.
        if (gen.below(2) == 0) continue;
        // Often the same value in several streams, so that ties occur.
        const uint64_t value = gen.below(3) == 0 ? v : gen.value();
        part[k] = value;
        want[k].push_back(StreamValue{s, value});
      }
      fsts.push_back(open(build(part)));
    }
    // The streams are made only once fsts is full, so no growth of the vector moves an Fst that a
    // stream was made from.
    std::vector<FstStream> streams;
    for (const Fst& f : fsts) streams.push_back(std::move(FstStream::all(f)).value());
    auto u = FstUnion::create(std::move(streams));
    ASSERT_TRUE(u.ok());
    auto by_value = [](const StreamValue& a, const StreamValue& b) {
      return a.value != b.value ? a.value < b.value : a.index < b.index;
    };
    auto it = want.begin();
    while (true) {
      auto more = u->next();
      ASSERT_TRUE(more.ok());
      if (!*more) break;
      ASSERT_NE(it, want.end()) << format_key(u->key());
      EXPECT_EQ(u->key(), it->first);
      std::vector<StreamValue> got(u->values().begin(), u->values().end());
      // Only the order by value is required. Pairs of equal value may come in any order of
      // streams, so both sides are sorted by value and index before they are compared.
      EXPECT_TRUE(std::is_sorted(got.begin(), got.end(),
                                 [](const StreamValue& a, const StreamValue& b) { return a.value < b.value; }))
          << format_key(it->first);
      std::sort(got.begin(), got.end(), by_value);
      std::vector<StreamValue> expected = it->second;
      std::sort(expected.begin(), expected.end(), by_value);
      EXPECT_EQ(got, expected) << format_key(it->first);
      ++it;
    }
    // The loop catches extra or wrong keys; this catches a union that stops early.
    EXPECT_EQ(it, want.end());
  }
}

// Keys shaped as the relay's terms are: words, 8-byte sequence numbers and 32-byte keys.
KeyMap relay_shaped(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  KeyMap out;
  while (out.size() < n) {
    // A repeated key is dropped by emplace and leaves the size as it was, so the loop runs until n
    // distinct keys exist.
    out.emplace(relay_shaped_key(rng, rng()), out.size());
  }
  return out;
}

TEST(FstVolume, AMillionRelayShapedKeysRoundTrip) {
  const KeyMap keys = relay_shaped(1'000'000, 7);
  // Values as a term dictionary gives them: ordinals in key order.
  KeyMap ordinals;
  uint64_t ord = 0;
  // Keys arrive in ascending order, so each goes at the end and the hint saves a search.
  for (const auto& [k, v] : keys) ordinals.emplace_hint(ordinals.end(), k, ord++);
  const Fst fst = open(build(ordinals));
  EXPECT_EQ(fst.len(), ordinals.size());
  for (const auto& [k, v] : ordinals) {
    auto got = fst.get(k);
    ASSERT_TRUE(got.ok());
    // ASSERT stops at the first difference, where EXPECT could report a million.
    ASSERT_EQ(*got, v);
  }
  auto s = FstStream::all(fst);
  ASSERT_TRUE(s.ok());
  auto it = ordinals.begin();
  while (true) {
    auto more = s->next();
    ASSERT_TRUE(more.ok());
    if (!*more) break;
    ASSERT_NE(it, ordinals.end());
    ASSERT_EQ(s->key(), it->first);
    ASSERT_EQ(s->value(), it->second);
    ++it;
  }
  EXPECT_EQ(it, ordinals.end());
}

}  // namespace
}  // namespace skarvel::fst::test
