// ExpUnrolledLinkedList: a byte list in a MemoryArena that grows in blocks
// of doubling size, 8 bytes first and 32 KiB at most, each followed by 4
// bytes that link to the next block once it exists. The head record lives
// in its owner's record (a postings recorder, a column writer); the
// postings and columnar writers append their VInt records to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "skarvel-stacker/memory_arena.h"

namespace skarvel {

struct ExpUnrolledLinkedList {
  uint32_t block_num = 2;  // log2 of the current block's size, before the 32 KiB cap
  ArenaAddr head = kNullAddr;
  ArenaAddr tail = kNullAddr;  // where the next byte goes
  uint16_t remaining_cap = 0;  // bytes still free in the current block

  // Inline while the bytes fit the current block, the common case of the
  // recorders' VInts of 1 to 5 bytes.
  void append_bytes(MemoryArena& arena, std::span<const uint8_t> bytes) {
    const size_t n = bytes.size();
    if (n == 0 || n > remaining_cap || n > 8) [[unlikely]] {
      append_bytes_across(arena, bytes);
      return;
    }
    uint8_t* out = arena.slice_mut(tail, n).data();
    const uint8_t* in = bytes.data();
    // Two fixed-size copies that overlap in the middle: no call to memcpy.
    if (n >= 4) {
      std::memcpy(out, in, 4);
      std::memcpy(out + n - 4, in + n - 4, 4);
    } else if (n >= 2) {
      std::memcpy(out, in, 2);
      std::memcpy(out + n - 2, in + n - 2, 2);
    } else {
      out[0] = in[0];
    }
    tail += static_cast<uint32_t>(n);
    remaining_cap = static_cast<uint16_t>(remaining_cap - n);
  }
  // Appends the list's whole content to out (the caller clears it first).
  // A head whose remaining_cap exceeds its block stops the program.
  void read_to_end(const MemoryArena& arena, std::vector<uint8_t>& out) const;

 private:
  // Any bytes, starting new blocks as needed.
  void append_bytes_across(MemoryArena& arena, std::span<const uint8_t> bytes);
};

}  // namespace skarvel
