#include "skarvel-stacker/memory_arena.h"

#include <gtest/gtest.h>

#include <vector>

namespace skarvel {
namespace {

TEST(MemoryArena, BumpsTheLastPageAndStartsANewOneWhenFull) {
  MemoryArena arena;
  EXPECT_EQ(arena.num_pages(), 1u);
  EXPECT_EQ(arena.allocate_space(10), 0u);
  EXPECT_EQ(arena.allocate_space(6), 10u);
  // Ending exactly at the page's end stays on it.
  const ArenaAddr fill = arena.allocate_space(kArenaPageSize - 16);
  EXPECT_EQ(arena_page_of(fill), 0u);
  EXPECT_EQ(arena.page_len(0), kArenaPageSize);
  // The next starts page 1 at offset 0, which counts its length.
  const ArenaAddr next = arena.allocate_space(100);
  EXPECT_EQ(next, ArenaAddr{1} << 20);
  EXPECT_EQ(arena.page_len(1), 100u);
  // A request that doesn't fit in the rest leaves the rest empty.
  const ArenaAddr big = arena.allocate_space(kArenaPageSize - 50);
  EXPECT_EQ(big, ArenaAddr{2} << 20);
  EXPECT_EQ(arena.page_len(1), 100u);
  EXPECT_EQ(arena.mem_usage(), 3 * kArenaPageSize);
}

TEST(MemoryArena, PagesStartZeroedAndHoldWhatIsWritten) {
  MemoryArena arena;
  const ArenaAddr a = arena.allocate_space(12);
  EXPECT_EQ(arena.read_u32(a + 4), 0u);
  arena.write_u32(a + 1, 0xDEADBEEF);  // unaligned
  EXPECT_EQ(arena.read_u32(a + 1), 0xDEADBEEFu);
  const std::vector<uint8_t> bytes = {1, 2, 3};
  arena.write_bytes(a + 9, bytes);
  EXPECT_EQ(arena.slice(a + 9, 3)[2], 3);
  EXPECT_EQ(arena.slice_from(a).size(), kArenaPageSize);
}

TEST(MemoryArenaDeathTest, AnAllocationAboveAPageStopsNamingTheInvariant) {
  MemoryArena arena;
  EXPECT_DEATH(arena.allocate_space(kArenaPageSize + 1), "MemoryArena::allocate_space: 1048577 bytes asked for");
  EXPECT_DEATH(arena.slice(kArenaPageSize - 2, 4), "leaves its page");
  EXPECT_DEATH((void)arena.read_u32(ArenaAddr{5} << 20), "leaves its page");
}

}  // namespace
}  // namespace skarvel
