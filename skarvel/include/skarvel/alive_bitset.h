// Which documents of a segment are alive: one bit per doc id, bit d % 8 of
// byte d / 8 (so bit d % 64 of the little-endian word d / 64), set while
// document d is alive. A segment without deletions has none.
#pragma once

#include <cstddef>
#include <cstdint>

namespace skarvel {

// A read-only view over bytes its owner keeps alive; the engine hands out
// references to it, never copies.
class AliveBitSet {
 public:
  // Whether `doc` is alive. REQUIRES: doc below 64 x the number of words
  // (a doc id of the segment); the program stops otherwise.
  bool contains(uint32_t doc) const;
  // The live documents.
  uint64_t num_set_bits() const { return num_set_bits_; }
  // The segment's number of doc ids.
  uint32_t max_value() const { return max_value_; }

 protected:
  AliveBitSet(const uint8_t* bytes, size_t len, uint32_t max_value, uint64_t num_set_bits)
      : bytes_(bytes), len_(len), max_value_(max_value), num_set_bits_(num_set_bits) {}
  // Only the owner copies, together with what keeps the bytes alive.
  AliveBitSet(const AliveBitSet&) = default;
  AliveBitSet& operator=(const AliveBitSet&) = default;
  ~AliveBitSet() = default;

 private:
  const uint8_t* bytes_;
  size_t len_;
  uint32_t max_value_;
  uint64_t num_set_bits_;
};

}  // namespace skarvel
