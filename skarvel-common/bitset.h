// Fixed-size sets of document ids (u32) over 64-bit words: TinySet (one
// word), BitSet (mutable, in memory) and ReadOnlyBitSet (its serialized form,
// opened over OwnedBytes without copying). The serialized form, the body of
// a segment's ".<opstamp>.del" file, is max_value as a u32 and then the
// ceil(max_value / 64) words as u64, all little-endian; value v is bit v % 64
// of word v / 64.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <skarvel/alive_bitset.h>

#include "skarvel-common/error.h"
#include "skarvel-common/owned_bytes.h"

namespace skarvel {

// Values 0 to 63 in one word: bit i set means i is present.
struct TinySet {
  uint64_t bits = 0;

  bool contains(uint32_t i) const { return (bits >> i) & 1; }
  // Whether the value was absent.
  bool insert(uint32_t i) {
    const bool absent = !contains(i);
    bits |= uint64_t{1} << i;
    return absent;
  }
  // Whether the value was present.
  bool remove(uint32_t i) {
    const bool present = contains(i);
    bits &= ~(uint64_t{1} << i);
    return present;
  }
  uint32_t len() const { return static_cast<uint32_t>(std::popcount(bits)); }
  bool empty() const { return bits == 0; }
  // Removes and returns the lowest value, or none when empty.
  std::optional<uint32_t> pop_lowest() {
    if (bits == 0) return std::nullopt;
    const auto low = static_cast<uint32_t>(std::countr_zero(bits));
    bits &= bits - 1;
    return low;
  }
};

class ReadOnlyBitSet;

class BitSet {
 public:
  // The empty set of the values below max.
  static BitSet with_max_value(uint32_t max);
  // Every value below max.
  static BitSet with_max_value_and_full(uint32_t max);

  // REQUIRES: v < max_value(); the program stops otherwise.
  void insert(uint32_t v);
  void remove(uint32_t v);
  bool contains(uint32_t v) const;
  // The number of values, kept as a counter.
  uint64_t len() const { return len_; }
  uint32_t max_value() const { return max_value_; }
  const std::vector<TinySet>& tinysets() const { return words_; }
  // Keeps only the values `other` holds too, word by word, and counts the
  // result. REQUIRES: the same max_value and number of words (the program
  // stops otherwise).
  void intersect_update(const ReadOnlyBitSet& other);

  // Appends the serialized form (the ".del" body).
  void serialize(std::vector<uint8_t>& out) const;

 private:
  void check(uint32_t v) const;
  std::vector<TinySet> words_;
  uint64_t len_ = 0;
  uint32_t max_value_ = 0;
};

class ReadOnlyBitSet;

// The values of a ReadOnlyBitSet in increasing order, all below its max_value.
class ReadOnlyBitSetIter {
 public:
  std::optional<uint32_t> next();
  // Skips n values; returns how many of them were not there to skip.
  size_t advance_by(size_t n);
  // Skips n values, then gives the next.
  std::optional<uint32_t> nth(size_t n) {
    if (advance_by(n) != 0) return std::nullopt;
    return next();
  }
  // The lower bound (0) and the upper bound, known (0) only at the end.
  std::pair<size_t, std::optional<size_t>> size_hint() const;

 private:
  friend class ReadOnlyBitSet;
  explicit ReadOnlyBitSetIter(const ReadOnlyBitSet& set);
  const uint8_t* data_;
  size_t num_words_;
  uint32_t max_value_;
  size_t next_word_ = 0;  // the word after the current one
  uint64_t current_ = 0;  // bits of the current word not yet yielded
  uint64_t base_ = 0;     // 64 x the current word's index
};

class ReadOnlyBitSet;

// The documents alive in both sets: none when both are none, the one given
// when only one is, else a new set of the two sets' words and-ed, with its
// own count. REQUIRES: two sets have the same max_value and number of words;
// the program stops otherwise.
std::optional<ReadOnlyBitSet> intersect_alive_bitset(std::optional<ReadOnlyBitSet> left,
                                                     std::optional<ReadOnlyBitSet> right);

// The alive-bitset view of the engine's public API, over bytes it owns.
class ReadOnlyBitSet final : public AliveBitSet {
 public:
  // Opens the serialized form. InvalidData for fewer than 4 bytes, or a word
  // part other than ceil(max_value / 64) words; the count is of the values
  // below max_value only, so it equals what iteration yields.
  static Result<ReadOnlyBitSet> open(OwnedBytes bytes);

  // contains, num_set_bits and max_value: AliveBitSet's.
  size_t num_words() const { return data_.len() / 8; }
  ReadOnlyBitSetIter iter() const { return ReadOnlyBitSetIter(*this); }

 private:
  friend class BitSet;
  friend class ReadOnlyBitSetIter;
  friend std::optional<ReadOnlyBitSet> intersect_alive_bitset(std::optional<ReadOnlyBitSet> left,
                                                              std::optional<ReadOnlyBitSet> right);
  // The view's pointer stays valid: copies and moves of OwnedBytes share
  // one buffer.
  ReadOnlyBitSet(OwnedBytes data, uint32_t max_value, uint64_t count)
      : AliveBitSet(data.data(), data.len(), max_value, count), data_(std::move(data)) {}
  OwnedBytes data_;  // the words, after the 4-byte header
};

}  // namespace skarvel
