// ExpUnrolledLinkedList: a byte list in a MemoryArena that grows in blocks
// of doubling size, 8 bytes first and 32 KiB at most, each followed by 4
// bytes that link to the next block once it exists. The head record lives
// in its owner's record (a postings recorder, a column writer); the
// postings and columnar writers append their VInt records to it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "skarvel-stacker/memory_arena.h"

namespace skarvel {

struct ExpUnrolledLinkedList {
  uint32_t block_num = 2;  // log2 of the current block's size, before the 32 KiB cap
  ArenaAddr head = kNullAddr;
  ArenaAddr tail = kNullAddr;  // where the next byte goes
  uint16_t remaining_cap = 0;  // bytes still free in the current block

  void append_bytes(MemoryArena& arena, std::span<const uint8_t> bytes);
  // Appends the list's whole content to out (the caller clears it first).
  // A head whose remaining_cap exceeds its block stops the program.
  void read_to_end(const MemoryArena& arena, std::vector<uint8_t>& out) const;
};

}  // namespace skarvel
