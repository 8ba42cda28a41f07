/*
 * Checks a byte list that grows inside a MemoryArena as a chain of linked blocks, by reading it
 * back and comparing with what was appended. The small cases pin the layout to the byte through
 * the arena's page_len and the list's own head, remaining_cap and block_num; the larger ones
 * compare with plain vectors. The arena is handed to every append and read, so a list must be used
 * with the arena it was filled from.
 */
#include "skarvel-stacker/expull.h"

#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "support/sanitizers.h"
#include "support/seed.h"

namespace skarvel {
namespace {

using Bytes = std::vector<uint8_t>;

// Values wrap after 255: a 10000-byte chunk ends at first + 15, so chunks whose first bytes are i
// and i + 1 don't run on smoothly and a lost or swapped one shows.
Bytes iota_bytes(size_t n, uint8_t first = 0) {
  Bytes v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

Bytes content(const ExpUnrolledLinkedList& list, const MemoryArena& arena) {
  Bytes out;
  list.read_to_end(arena, out);
  return out;
}

TEST(ExpUnrolledLinkedList, ANewListReadsAsNothing) {
  MemoryArena arena;
  const ExpUnrolledLinkedList list;
  EXPECT_TRUE(content(list, arena).empty());
  EXPECT_EQ(arena.page_len(0), 0u);
}

TEST(ExpUnrolledLinkedList, EightBytesFillTheFirstBlockAndTheNinthLinksASecond) {
  MemoryArena arena;
  ExpUnrolledLinkedList list;
  list.append_bytes(arena, iota_bytes(8));
  EXPECT_EQ(list.remaining_cap, 0);
  EXPECT_EQ(arena.page_len(0), 12u) << "8 bytes and the link, nothing more";
  // The full first block got no successor until now; one more byte takes a whole block of 16 bytes
  // plus its 4-byte link, 20 in all.
  list.append_bytes(arena, Bytes{99});
  EXPECT_EQ(arena.page_len(0), 12u + 20u);
  EXPECT_EQ(arena.read_u32(list.head + 8), 12u) << "the second block's address behind the first";
  EXPECT_EQ(list.remaining_cap, 15);
  Bytes want = iota_bytes(8);
  want.push_back(99);
  EXPECT_EQ(content(list, arena), want);
}

TEST(ExpUnrolledLinkedList, AHundredBytesTakeBlocksOfEightToSixtyFour) {
  MemoryArena arena;
  ExpUnrolledLinkedList list;
  list.append_bytes(arena, iota_bytes(100));
  EXPECT_EQ(list.block_num, 6u);
  // The blocks hold 8 + 16 + 32 + 64 = 120 bytes, and 120 - 100 = 20 stay free; block_num 6 goes
  // with the last block's 2^6 = 64 bytes.
  EXPECT_EQ(list.remaining_cap, 20);
  EXPECT_EQ(arena.page_len(0), (8 + 16 + 32 + 64) + 4 * 4u);
  EXPECT_EQ(content(list, arena), iota_bytes(100));
}

TEST(ExpUnrolledLinkedList, BlocksStopGrowingAt32KiB) {
  MemoryArena arena;
  ExpUnrolledLinkedList list;
  Bytes all;
  for (int i = 0; i < 40; ++i) {
    const Bytes chunk = iota_bytes(10000, static_cast<uint8_t>(i));
    list.append_bytes(arena, chunk);
    all.insert(all.end(), chunk.begin(), chunk.end());
  }
  // Sizes 8 to 32768 add up to 65528 bytes, so 400000 bytes need several blocks at the cap: the
  // number counts on past 15 while the size stays 2^15.
  EXPECT_GT(list.block_num, 15u);
  EXPECT_LE(list.remaining_cap, 32768);
  EXPECT_EQ(content(list, arena), all);
}

TEST(ExpUnrolledLinkedListDeathTest, ARemainingCapPastItsBlockStops) {
  MemoryArena arena;
  ExpUnrolledLinkedList list;
  list.append_bytes(arena, iota_bytes(3));
  // The 3 bytes sit in an 8-byte block; 9 free bytes would make its used length 8 - 9, below zero.
  list.remaining_cap = 9;
  Bytes out;
  EXPECT_DEATH(list.read_to_end(arena, out), "metadata corruption detected: remaining_cap \\(9\\) > block_size \\(8\\)");
}

TEST(ExpUnrolledLinkedList, InterleavedListsInOneArenaMatchVectors) {
  const uint64_t seed = kavro::test::test_seed();
  SCOPED_TRACE("KAVRO_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  const int appends = static_cast<int>(kavro::test::sanitized_steps(30000));
  MemoryArena arena;
  std::vector<ExpUnrolledLinkedList> lists(50);
  std::vector<Bytes> model(50);
  for (int i = 0; i < appends; ++i) {
    const size_t which = rng() % lists.size();
    // Mostly VInt-sized records, now and then a long run.
    const size_t n = rng() % 16 == 0 ? rng() % 5000 : 1 + rng() % 5;
    // The long-run case can draw n = 0, so an empty append must leave its list unchanged.
    Bytes chunk(n);
    for (uint8_t& b : chunk) b = static_cast<uint8_t>(rng());
    lists[which].append_bytes(arena, chunk);
    model[which].insert(model[which].end(), chunk.begin(), chunk.end());
  }
  for (size_t i = 0; i < lists.size(); ++i) ASSERT_EQ(content(lists[i], arena), model[i]) << "list " << i;
}

}  // namespace
}  // namespace skarvel
