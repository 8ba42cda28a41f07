// Paged indexing memory: 1 MiB pages, zero-filled when made, handed out by
// bumping the last page and addressed by 32-bit ArenaAddrs
// (page << 20 | offset). Nothing is freed inside an arena: its owner drops
// it whole. One thread owns an arena and what lives in it. Past the first,
// pages come two by two in 2 MiB-aligned huge-page mappings: an arena's
// second page of a pair is mapped, though not counted, with the first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "skarvel-common/error.h"

namespace skarvel {

using ArenaAddr = uint32_t;
// The mark of a missing address in lists and the hash map.
inline constexpr ArenaAddr kNullAddr = 0xFFFFFFFF;
inline constexpr size_t kArenaPageSize = size_t{1} << 20;
inline constexpr size_t kArenaMaxPages = 4096;

inline uint32_t arena_page_of(ArenaAddr addr) { return addr >> 20; }
inline uint32_t arena_offset_of(ArenaAddr addr) { return addr & 0xFFFFF; }

class MemoryArena {
 public:
  // An arena holding its first page.
  MemoryArena();

  // len contiguous bytes inside one page: on the last page when they fit,
  // else at the start of a new one. REQUIRES: len <= 1 MiB; above, the
  // program stops (the bytes would overrun the page).
  ArenaAddr allocate_space(size_t len);
  // Appends a page whose first len bytes count as handed out; its address.
  // A 4097th page stops the program ("assertion failed: page_id < 4096").
  ArenaAddr add_page(size_t len);

  // The bytes [addr, addr + len). REQUIRES: they lie inside addr's page.
  std::span<const uint8_t> slice(ArenaAddr addr, size_t len) const { return {at(addr, len), len}; }
  std::span<uint8_t> slice_mut(ArenaAddr addr, size_t len) { return {at(addr, len), len}; }
  // From addr to the end of its page.
  std::span<const uint8_t> slice_from(ArenaAddr addr) const {
    return slice(addr, kArenaPageSize - arena_offset_of(addr));
  }
  uint32_t read_u32(ArenaAddr addr) const {
    uint32_t v;
    std::memcpy(&v, at(addr, 4), 4);  // little-endian hosts only (x86-64)
    return v;
  }
  void write_u32(ArenaAddr addr, uint32_t v) { std::memcpy(at(addr, 4), &v, 4); }
  void write_bytes(ArenaAddr addr, std::span<const uint8_t> bytes) {
    if (!bytes.empty()) std::memcpy(at(addr, bytes.size()), bytes.data(), bytes.size());
  }

  // A hint that the byte at addr is wanted soon, for writing when
  // for_write; nothing for an address outside the arena.
  void prefetch(ArenaAddr addr, bool for_write = false) const {
    const uint32_t page = arena_page_of(addr);
    if (page >= pages_.size()) return;
    const uint8_t* p = pages_[page].data + arena_offset_of(addr);
    if (for_write) __builtin_prefetch(p, 1);
    else __builtin_prefetch(p);
  }

  // The arena's pages x 1 MiB.
  size_t mem_usage() const { return pages_.size() * kArenaPageSize; }
  size_t num_pages() const { return pages_.size(); }
  // Bytes of the page already handed out.
  size_t page_len(size_t page) const { return pages_[page].len; }

 private:
  struct Page {
    uint8_t* data;  // in first_page_ or in one of pairs_
    size_t len;
  };
  struct UnmapPair {
    void operator()(uint8_t* p) const noexcept;
  };
  uint8_t* at(ArenaAddr addr, size_t len) const {
    const uint32_t page = arena_page_of(addr);
    const uint32_t offset = arena_offset_of(addr);
    if (page >= pages_.size() || len > kArenaPageSize - offset) [[unlikely]] out_of_page(addr, len);
    return pages_[page].data + offset;
  }
  [[noreturn]] void out_of_page(ArenaAddr addr, size_t len) const;

  // Page 0 alone, so that an arena that stays small maps 1 MiB only.
  std::unique_ptr<uint8_t[]> first_page_;
  // Pages 1 and 2, 3 and 4, ...: 2 MiB each.
  std::vector<std::unique_ptr<uint8_t, UnmapPair>> pairs_;
  std::vector<Page> pages_;
};

}  // namespace skarvel
