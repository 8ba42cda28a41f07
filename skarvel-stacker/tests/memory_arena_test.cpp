#include "skarvel-stacker/memory_arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "skarvel-stacker/huge_pages.h"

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

// Pages past the first come two to a huge-page mapping: each is its own
// zero-filled megabyte, and the count stays 1 MiB a page.
TEST(MemoryArena, PagesSharingAMappingStartZeroedAndKeepApart) {
  MemoryArena arena;
  constexpr uint32_t kPages = 6;
  for (uint32_t p = 1; p < kPages; ++p) ASSERT_EQ(arena.add_page(0), ArenaAddr{p} << 20);
  EXPECT_EQ(arena.mem_usage(), kPages * kArenaPageSize);
  for (uint32_t p = 0; p < kPages; ++p) {
    const ArenaAddr first = ArenaAddr{p} << 20;
    const ArenaAddr last = first + static_cast<ArenaAddr>(kArenaPageSize - 4);
    ASSERT_EQ(arena.read_u32(first), 0u);
    ASSERT_EQ(arena.read_u32(last), 0u);
    arena.write_u32(first, 100 + p);
    arena.write_u32(last, 200 + p);
  }
  for (uint32_t p = 0; p < kPages; ++p) {
    const ArenaAddr first = ArenaAddr{p} << 20;
    EXPECT_EQ(arena.read_u32(first), 100 + p);
    EXPECT_EQ(arena.read_u32(first + static_cast<ArenaAddr>(kArenaPageSize - 4)), 200 + p);
  }
  // Hints outside the arena are ignored.
  arena.prefetch(ArenaAddr{kPages} << 20);
  arena.prefetch(kNullAddr, /*for_write=*/true);
}

TEST(HugePages, MappingsAreAlignedZeroFilledAndWholeHugePages) {
  const size_t asked = kHugePageSize + 100;
  auto* p = static_cast<uint8_t*>(map_huge_pages(asked));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % kHugePageSize, 0u);
  EXPECT_EQ(p[0], 0);
  EXPECT_EQ(p[asked - 1], 0);
  // Rounded up to two huge pages, all of them usable.
  p[2 * kHugePageSize - 1] = 1;
  unmap_huge_pages(p, asked);

  // The allocator maps from 2 MiB up and news below.
  HugePageAllocator<uint64_t> alloc;
  uint64_t* big = alloc.allocate(kHugePageSize / 8);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(big) % kHugePageSize, 0u);
  big[kHugePageSize / 8 - 1] = 7;
  alloc.deallocate(big, kHugePageSize / 8);
  uint64_t* small = alloc.allocate(4);
  small[3] = 7;
  alloc.deallocate(small, 4);
}

TEST(MemoryArenaDeathTest, AnAllocationAboveAPageStopsNamingTheInvariant) {
  MemoryArena arena;
  EXPECT_DEATH(arena.allocate_space(kArenaPageSize + 1), "MemoryArena::allocate_space: 1048577 bytes asked for");
  EXPECT_DEATH(arena.slice(kArenaPageSize - 2, 4), "leaves its page");
  EXPECT_DEATH((void)arena.read_u32(ArenaAddr{5} << 20), "leaves its page");
}

}  // namespace
}  // namespace skarvel
