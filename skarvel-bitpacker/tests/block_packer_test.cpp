/*
 * Checks the block packer against itself and against an outside reference. Random blocks are
 * packed by the scalar and SSE2 functions, which must agree byte for byte, and read back by both;
 * the fused decodes must equal an unpack followed by the separate add or sum. Fixed blocks pin
 * down the lane layout, and a Python script that packs the same values catches an error shared by
 * both twins. Guard values behind the buffers show writes that run past the end.
 */
#include "skarvel-bitpacker/block_packer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/python_script.h"
#include "support/scratch_dir.h"
#include "support/seed.h"

namespace skarvel {
namespace {

using Block = std::vector<uint32_t>;

// `limit` is 64 bits wide so that width 32 gives 2^32 rather than an undefined shift; width 0
// gives 1, and a remainder by 1 is 0.
Block random_block(std::mt19937_64& rng, uint8_t width) {
  Block b(kBlockLen);
  const uint64_t limit = uint64_t{1} << width;
  for (auto& v : b) v = static_cast<uint32_t>(rng() % limit);
  // The width is that of the largest value: make sure one value reaches it.
  if (width > 0) b[rng() % kBlockLen] = static_cast<uint32_t>(limit - 1);
  return b;
}

// The 16 guard bytes are one row, the size of a single SSE2 store, so one store too many would
// show.
std::vector<uint8_t> pack_with(void (*fn)(const uint32_t*, uint8_t, uint8_t*), const Block& b, uint8_t w) {
  std::vector<uint8_t> out(packed_block_len(w) + 16, 0xEE);  // the guard bytes must stay
  fn(b.data(), w, out.data());
  return out;
}

TEST(BlockPacker, TwinsWriteTheSameBytesAndReadThemBackAtEveryWidth) {
  const uint64_t seed = kavro::test::test_seed();
  std::mt19937_64 rng(seed);
  for (int w = 0; w <= 32; ++w) {
    for (int rep = 0; rep < 20; ++rep) {
      const Block b = random_block(rng, static_cast<uint8_t>(w));
      // The block holds the value 2^w - 1, so the measured width is exactly w, not just at most w.
      EXPECT_EQ(block_num_bits(b.data()), w);
      const auto scalar = pack_with(pack_block_scalar, b, static_cast<uint8_t>(w));
      const auto sse2 = pack_with(pack_block_sse2, b, static_cast<uint8_t>(w));
      ASSERT_EQ(scalar, sse2) << "width " << w << " seed " << seed;
      for (size_t i = packed_block_len(static_cast<uint8_t>(w)); i < scalar.size(); ++i) ASSERT_EQ(scalar[i], 0xEE);
      // The 4 extra words are one vector's worth; checking the first is enough to notice a whole
      // vector written past the block.
      Block a(kBlockLen + 4, 0xDEADBEEF), c(kBlockLen + 4, 0xDEADBEEF);
      unpack_block_scalar(scalar.data(), static_cast<uint8_t>(w), a.data());
      unpack_block_sse2(scalar.data(), static_cast<uint8_t>(w), c.data());
      ASSERT_EQ(Block(a.begin(), a.begin() + kBlockLen), b) << "width " << w;
      ASSERT_EQ(Block(c.begin(), c.begin() + kBlockLen), b) << "width " << w;
      ASSERT_EQ(a[kBlockLen], 0xDEADBEEFu);
      ASSERT_EQ(c[kBlockLen], 0xDEADBEEFu);
    }
  }
}

TEST(BlockPacker, LayoutPutsLaneWordsSideBySideInRows) {
  // Width 1: lane l's word holds bit j for value 4j + l.
  Block b(kBlockLen, 0);
  b[0] = 1;   // lane 0, bit 0
  // 5 = 4 x 1 + 1 puts this value in lane 1 at bit 1, hence the 2 at byte 4; likewise 127 = 4 x 31
  // + 3 sets bit 31 of lane 3, the top bit of byte 15.
  b[5] = 1;   // lane 1, bit 1
  b[127] = 1; // lane 3, bit 31
  const auto out = pack_with(pack_block, b, 1);
  const std::vector<uint8_t> want = {1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80};
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 16), want);
  // Width 32 is the values themselves in order.
  Block seq(kBlockLen);
  for (size_t i = 0; i < kBlockLen; ++i) seq[i] = 0x01020304u * static_cast<uint32_t>(i + 1);
  const auto raw = pack_with(pack_block, seq, 32);
  EXPECT_EQ(std::memcmp(raw.data(), seq.data(), 512), 0);
  EXPECT_EQ(block_num_bits(Block(kBlockLen, 0).data()), 0);
}

TEST(BlockPacker, PrefixSumTwinsAgreeAndWrapAsU32) {
  std::mt19937_64 rng(kavro::test::test_seed());
  for (int rep = 0; rep < 200; ++rep) {
    const uint8_t w = static_cast<uint8_t>(rng() % 33);
    Block a = random_block(rng, w);
    // Both functions overwrite their input, so each needs its own copy.
    Block b = a;
    const auto base = static_cast<uint32_t>(rng());
    const uint32_t add = static_cast<uint32_t>(rng() % 2);
    prefix_sum_block(a.data(), base, add);
    prefix_sum_block_scalar(b.data(), base, add);
    ASSERT_EQ(a, b) << "width " << int(w);
  }
  Block ones(kBlockLen, 0);
  // UINT32_MAX + 0 + 1 wraps to 0, and each later delta of 0 adds 1, so value i comes out as i.
  prefix_sum_block(ones.data(), UINT32_MAX, 1);  // a first doc 0, then strict deltas of 0
  for (size_t i = 0; i < kBlockLen; ++i) ASSERT_EQ(ones[i], i);
}

// The one-pass decodes equal an unpack followed by the separate step, for
// both twins, at every width, with bases and increments that wrap.
TEST(BlockPacker, FusedDecodesEqualUnpackThenTheSeparateStep) {
  const uint64_t seed = kavro::test::test_seed();
  std::mt19937_64 rng(seed);
  for (int w = 0; w <= 32; ++w) {
    for (int rep = 0; rep < 8; ++rep) {
      const auto width = static_cast<uint8_t>(w);
      const Block b = random_block(rng, width);
      const auto bytes = pack_with(pack_block, b, width);
      // Round 0 starts from the largest base. Round 1 adds UINT32_MAX, which in wrapping
      // arithmetic takes 1 away from each value.
      const auto base = rep == 0 ? UINT32_MAX : static_cast<uint32_t>(rng());
      const auto add = rep == 1 ? UINT32_MAX : static_cast<uint32_t>(rng() % 3);
      Block summed = b;
      prefix_sum_block_scalar(summed.data(), base, add);
      Block added = b;
      for (auto& v : added) v += add;
      for (auto fn : {unpack_block_prefix_sum_scalar, unpack_block_prefix_sum_sse2, unpack_block_prefix_sum}) {
        Block out(kBlockLen + 4, 0xDEADBEEF);
        fn(bytes.data(), width, out.data(), base, add);
        ASSERT_EQ(Block(out.begin(), out.begin() + kBlockLen), summed) << "width " << w << " seed " << seed;
        ASSERT_EQ(out[kBlockLen], 0xDEADBEEFu);
      }
      for (auto fn : {unpack_block_add_scalar, unpack_block_add_sse2, unpack_block_add}) {
        Block out(kBlockLen + 4, 0xDEADBEEF);
        fn(bytes.data(), width, out.data(), add);
        ASSERT_EQ(Block(out.begin(), out.begin() + kBlockLen), added) << "width " << w << " seed " << seed;
        ASSERT_EQ(out[kBlockLen], 0xDEADBEEFu);
      }
    }
  }
}

// An independent packer written from the layout's description: our bytes
// must equal its bytes, and our unpackers must read its bytes back.
TEST(BlockPacker, MatchesAPythonPackerWrittenFromTheFormatAtEveryWidth) {
  const uint64_t seed = kavro::test::test_seed();
  std::mt19937_64 rng(seed);
  std::vector<std::pair<uint8_t, Block>> blocks;
  for (int w = 0; w <= 32; ++w)
    for (int rep = 0; rep < 4; ++rep) blocks.emplace_back(static_cast<uint8_t>(w), random_block(rng, static_cast<uint8_t>(w)));
  kavro::ScratchDir dir;
  const std::string path = (dir.path() / "blocks.txt").string();
  {
    // One line per block: the width, then its 128 values. The inner scope closes the file, and so
    // flushes it, before the script runs.
    std::ofstream in(path);
    for (const auto& [w, b] : blocks) {
      in << int(w);
      for (uint32_t v : b) in << ' ' << v;
      in << '\n';
    }
  }
  const auto run = kavro::test::run_python_script("struct", "../skarvel-bitpacker/tests/block_packer_reference.py", "", path);
  KAVRO_REQUIRE_SCRIPT_RAN(run);
  ASSERT_EQ(run.status, 0) << run.out;
  std::istringstream lines(run.out);
  std::string line;
  // The output is read as one line of hex digits per block, in the order written. At width 0 the
  // line is empty and so is `theirs`.
  for (const auto& [w, b] : blocks) {
    ASSERT_TRUE(std::getline(lines, line));
    std::vector<uint8_t> theirs;
    for (size_t k = 0; k + 1 < line.size(); k += 2) theirs.push_back(static_cast<uint8_t>(std::stoi(line.substr(k, 2), nullptr, 16)));
    ASSERT_EQ(theirs.size(), packed_block_len(w));
    for (auto fn : {pack_block_scalar, pack_block_sse2}) {
      auto ours = pack_with(fn, b, w);
      // Drops the guard bytes, which the reference doesn't have.
      ours.resize(packed_block_len(w));
      ASSERT_EQ(ours, theirs) << "width " << int(w) << " seed " << seed;
    }
    for (auto fn : {unpack_block_scalar, unpack_block_sse2}) {
      Block back(kBlockLen);
      fn(theirs.data(), w, back.data());
      ASSERT_EQ(back, b) << "width " << int(w);
    }
  }
  // A line left over would mean that the script and this test disagree on the number of blocks.
  EXPECT_FALSE(std::getline(lines, line));
}

}  // namespace
}  // namespace skarvel
