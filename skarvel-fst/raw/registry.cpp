/*
 * Looks nodes up by hash bucket, with full equality deciding a match. A hit moves to the bucket's
 * front; a miss replaces the last cell.
 */
#include "skarvel-fst/raw/registry.h"

#include <utility>

namespace skarvel::fst {

Registry::Registry() : cells_(kTableSize * kMruSize) {}

uint64_t Registry::hash(const BuilderNode& node) {
  constexpr uint64_t kPrime = 0x100000001b3;
  uint64_t h = 0xcbf29ce484222325;
  auto mix = [&h](uint64_t x) { h = (h ^ x) * kPrime; };
  mix(node.is_final ? 1 : 0);
  mix(node.final_output);
  for (const BuilderTransition& t : node.trans) {
    mix(t.input);
    mix(t.output);
    mix(t.target);
  }
  return h;
}

Registry::Lookup Registry::find(const BuilderNode& node) {
  // Hash 12345 selects bucket 2345, cells 4690 and 4691.
  const size_t first = (hash(node) % kTableSize) * kMruSize;
  for (size_t j = 0; j < kMruSize; ++j) {
    Cell& cell = cells_[first + j];
    // Skips cells whose address is not set yet.
    if (cell.address != kNoAddress && cell.node == node) {
      for (size_t k = j; k > 0; --k) std::swap(cells_[first + k], cells_[first + k - 1]);
      return Lookup{true, cells_[first].address, first};
    }
  }
  Cell& last = cells_[first + kMruSize - 1];
  last.node = node;
  last.address = kNoAddress;
  // Call set_address before another find, which could move this cell.
  for (size_t k = kMruSize - 1; k > 0; --k) std::swap(cells_[first + k], cells_[first + k - 1]);
  return Lookup{false, kNoAddress, first};
}

}  // namespace skarvel::fst
