// Damaged node bytes that pass the open checks: widths over 8, targets and
// nodes outside the node area, a root outside it. Lookups and streams report
// IoError InvalidData and never read outside the bytes (the sanitized build
// holds them to it), for hand-made damage and for random mutations.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "skarvel-fst/tests/fst_test_support.h"
#include "support/sanitizers.h"
#include "support/seed.h"

namespace skarvel::fst::test {
namespace {

void set_u64(std::vector<uint8_t>& bytes, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

struct Damage {
  const char* name;
  KeyMap keys;
  std::function<void(std::vector<uint8_t>&)> damage;
  std::string key;  // a lookup that crosses the damage
};

TEST(FstDamage, LookupsAndStreamsReportDamagedNodesAsInvalidData) {
  // "abc" (0): 16..18 TransOne on 'c' (delta 00, sizes 10, state 8A), 19 and 20 TransNext.
  // "ab", "cb" (0): 16..18 TransOne on 'b', root TransMany 19..24 (deltas, inputs, sizes 10, state 02).
  const KeyMap abc = {{"abc", 0}};
  const KeyMap two = {{"ab", 0}, {"cb", 0}};
  const std::vector<Damage> cases = {
      {"a delta 9 bytes wide", abc, [](auto& b) { b[17] = 0x90; }, "abc"},
      {"an output 9 bytes wide", abc, [](auto& b) { b[17] = 0x19; }, "abc"},
      {"a TransMany delta 9 bytes wide", two, [](auto& b) { b[23] = 0x90; }, "ab"},
      {"a target inside the header", abc, [](auto& b) { b[16] = 0x05; }, "abc"},
      {"a target below the file", two, [](auto& b) { b[19] = 0xF0; }, "cb"},
      {"a TransNext down into the header", abc, [](auto& b) { b[16] = 0xC5; set_u64(b, b.size() - 8, 16); }, "a"},
      {"a node of 63 transitions in 9 bytes", two, [](auto& b) { b[24] = 0x3F; }, "ab"},
      {"a count byte of 200", two, [](auto& b) { b[24] = 0x00; b[23] = 200; }, "ab"},
      {"a root past the nodes", abc, [](auto& b) { set_u64(b, b.size() - 8, b.size() - 16); }, "abc"},
      {"a root inside the header", abc, [](auto& b) { set_u64(b, b.size() - 8, 7); }, "abc"},
      {"a root far outside", abc, [](auto& b) { set_u64(b, b.size() - 8, uint64_t{1} << 62); }, "abc"},
  };
  for (const Damage& c : cases) {
    std::vector<uint8_t> bytes = build(c.keys);
    c.damage(bytes);
    auto fst = open_fst(OwnedBytes(bytes));
    ASSERT_TRUE(fst.ok()) << c.name << ": the open checks pass";
    auto got = fst->get(c.key);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_TRUE(got.error().is_io(IoErrorKind::InvalidData)) << c.name;
    EXPECT_NE(got.error().message().find("is damaged"), std::string::npos) << c.name << ": " << got.error().message();
    auto s = FstStream::all(*fst);
    bool failed = !s.ok();
    if (s.ok()) {
      for (int i = 0; i < 10 && !failed; ++i) {
        auto more = s->next();
        failed = !more.ok();
        if (failed) {
          EXPECT_TRUE(more.error().is_io(IoErrorKind::InvalidData)) << c.name;
        }
        if (!failed && !*more) break;
      }
      if (failed) {
        // After its error a stream is ended.
        auto after = s->next();
        ASSERT_TRUE(after.ok()) << c.name;
        EXPECT_FALSE(*after) << c.name;
      }
    }
    EXPECT_TRUE(failed) << c.name << ": the stream reports it";
  }
}

TEST(FstDamage, AStreamOverPathsThatLeadToNoKeyEndsWithAnErrorNotAHang) {
  // A dead end (a TransMany of no transitions, not final), then 60 nodes of
  // two transitions each to the node below: 2^60 paths, none to a key.
  std::vector<uint8_t> bytes = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x00};
  for (int i = 0; i < 60; ++i) bytes.insert(bytes.end(), {0x01, 0x01, 'b', 'a', 0x10, 0x02});
  const uint64_t root = bytes.size() - 1;
  for (const uint64_t v : {uint64_t{0}, root}) {
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  auto fst = open_fst(OwnedBytes(bytes));
  ASSERT_TRUE(fst.ok());
  auto get = fst->get(std::string(60, 'a'));
  ASSERT_TRUE(get.ok());
  EXPECT_FALSE(get->has_value());
  auto s = FstStream::all(*fst);
  ASSERT_TRUE(s.ok());
  auto more = s->next();
  ASSERT_FALSE(more.ok());
  EXPECT_TRUE(more.error().is_io(IoErrorKind::InvalidData));
}

TEST(FstDamage, RandomMutationsNeverReadOutsideTheBytes) {
  const uint64_t seed = kavro::test::test_seed();
  SCOPED_TRACE("KAVRO_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  KeyMap keys;
  for (int i = 0; i < 300; ++i) {
    std::string k;
    const int len = 1 + static_cast<int>(rng() % 6);
    for (int j = 0; j < len; ++j) k.push_back(static_cast<char>(rng() % 3 == 0 ? rng() : 'a' + rng() % 4));
    keys[k] = rng() % 3 == 0 ? rng() : rng() % 300;
  }
  for (int i = 0; i < 40; ++i) keys["fan" + std::string(1, static_cast<char>(i))] = i;
  const std::vector<uint8_t> good = build(keys);
#ifdef KAVRO_TEST_ASAN
  const int mutants = 300;
#else
  const int mutants = 2000;
#endif
  for (int m = 0; m < mutants; ++m) {
    std::vector<uint8_t> bytes = good;
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips; ++f) bytes[16 + rng() % (bytes.size() - 32)] = static_cast<uint8_t>(rng());
    // Exactly sized, so that a read past the end is a heap overflow.
    auto fst = open_fst(OwnedBytes(bytes));
    ASSERT_TRUE(fst.ok());
    for (const auto& [k, v] : keys) (void)fst->get(k);
    auto s = FstStream::all(*fst);
    if (!s.ok()) continue;
    // A damaged DAG may hold many paths; a bounded walk is enough to touch every node.
    for (int i = 0; i < 5000; ++i) {
      auto more = s->next();
      if (!more.ok() || !*more) break;
    }
  }
}

}  // namespace
}  // namespace skarvel::fst::test
