/*
 * Hands out addresses by advancing the last page's len, and opens a new page when a request
 * doesn't fit; the rest of the old page then stays unused.
 */
#include "skarvel-stacker/memory_arena.h"

#include <fmt/format.h>

#include "skarvel-stacker/huge_pages.h"

namespace skarvel {

MemoryArena::MemoryArena() { add_page(0); }

ArenaAddr MemoryArena::allocate_space(size_t len) {
  if (len > kArenaPageSize)
    invariant_failed(fmt::format("MemoryArena::allocate_space: {} bytes asked for, above a page of {} bytes", len,
                                 kArenaPageSize));
  Page& last = pages_.back();
  if (last.len + len > kArenaPageSize) return add_page(len);
  // On the third page with 16 bytes taken, 2 << 20 | 16 gives 2,097,168.
  const auto addr = static_cast<ArenaAddr>(((pages_.size() - 1) << 20) | last.len);
  last.len += len;
  return addr;
}

ArenaAddr MemoryArena::add_page(size_t len) {
  const size_t page_id = pages_.size();
  // A 32-bit address leaves 12 bits for the page number.
  if (page_id >= kArenaMaxPages) invariant_failed("assertion failed: page_id < 4096");
  static_assert(2 * kArenaPageSize == kHugePageSize);
  uint8_t* data;
  if (page_id == 0) {
    // Value-initialised: zero-filled.
    first_page_ = std::make_unique<uint8_t[]>(kArenaPageSize);
    data = first_page_.get();
  } else if (page_id % 2 == 1) {
    // Fresh mappings are zero-filled.
    pairs_.emplace_back(static_cast<uint8_t*>(map_huge_pages(kHugePageSize)));
    data = pairs_.back().get();
  } else {
    // Pages are added in order, so page 2 takes the second half of the mapping made for page 1,
    // and page 3 maps anew.
    data = pairs_.back().get() + kArenaPageSize;
  }
  // The data pointer stays valid when pairs_ grows: the owning pointers move, the mappings don't.
  pages_.push_back(Page{data, len});
  return static_cast<ArenaAddr>(page_id << 20);
}

void MemoryArena::UnmapPair::operator()(uint8_t* p) const noexcept { unmap_huge_pages(p, kHugePageSize); }

void MemoryArena::out_of_page(ArenaAddr addr, size_t len) const {
  invariant_failed(fmt::format("arena access of {} bytes at page {} offset {} leaves its page (of {} pages)", len,
                               arena_page_of(addr), arena_offset_of(addr), pages_.size()));
}

}  // namespace skarvel
