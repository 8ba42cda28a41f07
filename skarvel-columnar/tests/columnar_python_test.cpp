// A Python reader written from the format description alone decodes our
// codecs, optional indexes and sortable forms: a misreading that our writer
// and reader share shows up here.
#include <gtest/gtest.h>

#include <cmath>
#include <fmt/format.h>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "skarvel-columnar/column_index/serialize.h"
#include "skarvel-columnar/column_type.h"
#include "skarvel-columnar/column_values/u64_based/u64_codecs.h"
#include "support/python_script.h"
#include "support/scratch_dir.h"
#include "support/seed.h"

namespace skarvel::columnar {
namespace {

// Gathers a test's cases for a single Python run. add() writes each case to its own scratch file
// and extends the arguments and the expected text together, so output line n answers the nth
// add(). check() then runs the script once over all files and compares the whole output, so it
// must come last: a case added without a later check() is never compared.
class PythonReader {
 public:
  // Writes `bytes` to a file the reader decodes as `kind`; `want` is its line.
  void add(const std::string& kind, const std::vector<uint8_t>& bytes, const std::string& want) {
    const std::string path = (dir_.path() / std::to_string(n_++)).string();
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // script opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    args_ += " '" + kind + ":" + path + "'";
    want_ += want + "\n";
  }
  void check() {
    const auto run = kavro::test::run_python_script("struct", "../skarvel-columnar/tests/columnar_reader.py", args_);
    KAVRO_REQUIRE_SCRIPT_RAN(run);
    // The status goes first and is fatal, so a script that stops with an error shows its own
    // output rather than a text mismatch.
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, want_);
  }

 private:
  kavro::ScratchDir dir_;
  std::string args_;
  std::string want_;
  int n_ = 0;
};

template <typename V>
std::string joined(const V& values) {
  std::string out;
  // An empty `out` marks the first element, so {5, 6} gives "5 6" and no values give an empty
  // string.
  for (const auto v : values) out += (out.empty() ? "" : " ") + std::to_string(v);
  return out;
}

TEST(ColumnarPythonReader, DecodesOurCodecsOfRandomSequences) {
  const uint64_t seed = kavro::test::test_seed();
  SCOPED_TRACE("KAVRO_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  PythonReader reader;
  for (int round = 0; round < 30; ++round) {
    // Rounds 0, 1 and 2 fix the lengths 0, 1 and 2; later rounds draw 0 to 1599.
    const size_t n = round < 3 ? round : rng() % 1600;
    std::vector<uint64_t> values(n);
    const uint64_t base = rng();
    for (size_t i = 0; i < n; ++i) {
      // Five shapes take turns: noise, multiples of 12 above a base, a noisy rising line, a noisy
      // falling line, and two values 2^60 apart. Unsigned arithmetic wraps, so a line may pass
      // through 2^64.
      switch (round % 5) {
        case 0: values[i] = rng(); break;
        case 1: values[i] = base + (rng() % 40) * 12; break;
        case 2: values[i] = base + 1000 * i + rng() % 16; break;
        case 3: values[i] = base - 77 * i + rng() % 4; break;
        default: values[i] = rng() % 2 ? 5 : 5 + (uint64_t{1} << 60); break;
      }
    }
    // Each round's values go through both codec lists, giving two files with the same expected
    // line.
    for (const auto codecs : {std::span<const U64Codec>(kValueCodecs), std::span<const U64Codec>(kStartOffsetCodecs)}) {
      std::vector<uint8_t> bytes;
      ASSERT_TRUE(write_u64_values(values, codecs, bytes).ok());
      reader.add("codec", bytes, joined(values));
    }
  }
  reader.check();
}

TEST(ColumnarPythonReader, DecodesOurOptionalIndexes) {
  const uint64_t seed = kavro::test::test_seed();
  SCOPED_TRACE("KAVRO_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  PythonReader reader;
  for (int round = 0; round < 12; ++round) {
    const uint32_t num_docs = static_cast<uint32_t>(rng() % (3 * 65536) + 1);
    std::vector<uint32_t> docs;
    // Every third round keeps about one document in 1 to 3, and a divisor of 1 keeps them all; the
    // others keep one in 20 to 219.
    const uint64_t every = round % 3 == 0 ? 1 + rng() % 3 : 20 + rng() % 200;  // dense or sparse blocks
    for (uint32_t d = 0; d < num_docs; ++d) {
      if (rng() % every == 0) docs.push_back(d);
    }
    std::vector<uint8_t> bytes;
    write_optional_index(docs, num_docs, bytes);
    reader.add("optional", bytes, std::to_string(num_docs) + (docs.empty() ? "" : " " + joined(docs)));
  }
  reader.check();
}

TEST(ColumnarPythonReader, ComputesOurSortableForms) {
  std::mt19937_64 rng(kavro::test::test_seed());
  std::string lines;
  std::string want;
  const auto add = [&](const std::string& line, uint64_t ours) {
    lines += line + "\n";
    want += (want.empty() ? "" : " ") + fmt::format("{:x}", ours);
  };
  std::vector<int64_t> ints = {0, -1, 1, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()};
  for (int i = 0; i < 50; ++i) ints.push_back(static_cast<int64_t>(rng()));
  for (const int64_t v : ints) add("i " + std::to_string(v), to_sortable_u64(v));
  std::vector<double> floats = {0.0, -0.0, 1.0, -1.0, 2.5, NAN, -NAN, INFINITY, -INFINITY,
                                std::numeric_limits<double>::denorm_min()};
  for (int i = 0; i < 50; ++i) floats.push_back(std::bit_cast<double>(rng()));
  // Doubles travel as the hex of their bits, since decimal text would lose the payload and sign of
  // a NaN.
  for (const double x : floats) add(fmt::format("f {:x}", std::bit_cast<uint64_t>(x)), to_sortable_u64(x));
  PythonReader reader;
  reader.add("sortable", std::vector<uint8_t>(lines.begin(), lines.end()), want);
  reader.check();
}

}  // namespace
}  // namespace skarvel::columnar
