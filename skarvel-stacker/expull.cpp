/*
 * Takes the appends that the inline path passes on, and reads the list back. A block's size is not
 * stored but follows from its number, so both functions must number blocks from 3 and use the same
 * block_size.
 */
#include "skarvel-stacker/expull.h"

#include <algorithm>

#include <fmt/format.h>

namespace skarvel {

namespace {
// Block 3 holds 8 bytes; block 15 and later ones hold 32,768, which still fits the 16-bit
// remaining_cap.
constexpr uint32_t block_size(uint32_t block_num) { return uint32_t{1} << std::min<uint32_t>(block_num, 15); }
}  // namespace

void ExpUnrolledLinkedList::append_bytes_across(MemoryArena& arena, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    if (remaining_cap == 0) {
      if (block_num == UINT32_MAX)
        invariant_failed("ExpUnrolledLinkedList block count overflow - exceeded 4 billion blocks");
      ++block_num;
      const uint32_t size = block_size(block_num);
      // The block's data and the 4 bytes of its link to the next.
      const ArenaAddr addr = arena.allocate_space(size + 4);
      // A full block leaves tail on the 4 link bytes after its data, so the new block's address
      // goes there.
      if (head == kNullAddr) head = addr;
      else arena.write_u32(tail, addr);
      tail = addr;
      remaining_cap = static_cast<uint16_t>(size);
    }
    const size_t n = std::min<size_t>(remaining_cap, bytes.size());
    arena.write_bytes(tail, bytes.first(n));
    tail += static_cast<uint32_t>(n);
    remaining_cap = static_cast<uint16_t>(remaining_cap - n);
    bytes = bytes.subspan(n);
  }
}

void ExpUnrolledLinkedList::read_to_end(const MemoryArena& arena, std::vector<uint8_t>& out) const {
  if (head == kNullAddr) return;
  const uint32_t last_size = block_size(block_num);
  // Without this check the subtraction for the last block could wrap.
  if (remaining_cap > last_size)
    invariant_failed(fmt::format(
        "ExpUnrolledLinkedList metadata corruption detected: remaining_cap ({}) > block_size ({}). This indicates "
        "a serious bug, please report! (block_num={}, head={}, tail={})",
        remaining_cap, last_size, block_num, head, tail));
  ArenaAddr addr = head;
  // Ten bytes fill block 3 and leave 2 in block 4 with 14 free: the loop copies 8, then the last
  // slice takes 16 - 14 = 2.
  for (uint32_t k = 3; k < block_num; ++k) {
    const uint32_t size = block_size(k);
    const std::span<const uint8_t> block = arena.slice(addr, size);
    out.insert(out.end(), block.begin(), block.end());
    addr = arena.read_u32(addr + size);
  }
  const std::span<const uint8_t> last = arena.slice(addr, last_size - remaining_cap);
  out.insert(out.end(), last.begin(), last.end());
}

}  // namespace skarvel
