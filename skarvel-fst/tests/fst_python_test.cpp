// A Python reader written from the format description alone lists the keys
// and values of FSTs our builder wrote: a misreading of the format that the
// builder and our reader share shows up as a difference here.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "skarvel-fst/tests/fst_test_support.h"
#include "support/python_script.h"
#include "support/scratch_dir.h"
#include "support/seed.h"

namespace skarvel::fst::test {
namespace {

std::string hex(std::string_view s) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (const char c : s) {
    out.push_back(kDigits[static_cast<uint8_t>(c) >> 4]);
    out.push_back(kDigits[static_cast<uint8_t>(c) & 15]);
  }
  return out;
}

TEST(FstPythonReader, ListsTheKeysAndValuesOurBuilderWrote) {
  const uint64_t seed = kavro::test::test_seed();
  SCOPED_TRACE("KAVRO_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  std::vector<KeyMap> sets;
  sets.push_back({});
  sets.push_back({{"", 0}});
  sets.push_back({{"", 77}, {"a", 5}, {"ab", 7}, {"abc", 0}});
  {
    KeyMap fan;  // 256 transitions (count byte 1), 33 (indexed) and 32 (not) under one prefix each
    for (int i = 0; i < 256; ++i) fan[std::string("x") + static_cast<char>(i)] = i;
    for (int i = 0; i < 33; ++i) fan[std::string("y") + static_cast<char>(i * 7)] = 1000 + i;
    for (int i = 0; i < 32; ++i) fan[std::string("z") + static_cast<char>(i * 5)] = i;
    sets.push_back(fan);
  }
  {
    KeyMap random;
    for (int i = 0; i < 2000; ++i) {
      std::string k;
      const int len = static_cast<int>(rng() % 12);
      for (int j = 0; j < len; ++j) k.push_back(static_cast<char>(rng() % 4 == 0 ? rng() : 'a' + rng() % 6));
      const uint64_t v = rng() % 3 == 0 ? std::numeric_limits<uint64_t>::max() - rng() % 100 : rng() % 100000;
      random[k] = v;
    }
    sets.push_back(random);
  }
  kavro::ScratchDir dir;
  std::string args;
  std::string want;
  for (size_t i = 0; i < sets.size(); ++i) {
    const std::vector<uint8_t> bytes = build(sets[i]);
    const std::string path = (dir.path() / ("fst" + std::to_string(i))).string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    args += " '" + path + "'";
    for (const auto& [k, v] : sets[i]) want += hex(k) + " " + std::to_string(v) + "\n";
    want += "end " + std::to_string(sets[i].size()) + "\n";
  }
  const auto run = kavro::test::run_python_script("struct", "../skarvel-fst/tests/fst_reader.py", args);
  KAVRO_REQUIRE_SCRIPT_RAN(run);
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.out, want);
}

}  // namespace
}  // namespace skarvel::fst::test
