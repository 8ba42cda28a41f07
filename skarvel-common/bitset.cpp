/*
 * Implements the in-memory set, the view opened over its serialized words, and that view's
 * iterator. The mutable set keeps the bits at and above max_value clear, so its words can be
 * counted and written as they are. Opened bytes carry no such promise, so counting and iteration
 * over them mask or stop at max_value instead. Words are loaded by memcpy because the opened bytes
 * need not be aligned.
 */
#include "skarvel-common/bitset.h"

#include <cstring>

#include <fmt/format.h>

#include "skarvel-common/byte_reader.h"

namespace skarvel {

namespace {

// Widened before the addition: in 32 bits a max of 4294967295 plus 63 would wrap to 62 and give no
// words at all.
size_t words_for(uint32_t max) { return (static_cast<size_t>(max) + 63) / 64; }

// The bits of the values below max in the word whose values start at base.
uint64_t below_max(uint64_t word, uint64_t base, uint32_t max) {
  if (base + 64 <= max) return word;
  if (base >= max) return 0;
  // The shift is between 1 and 63 here, as the two returns above took the rest. With max 70 and
  // base 64 the mask keeps the low 6 bits, values 64 to 69.
  return word & ((uint64_t{1} << (max - base)) - 1);
}

uint64_t load_word(const uint8_t* data, size_t w) {
  uint64_t word;
  std::memcpy(&word, data + 8 * w, 8);  // little-endian hosts only (x86-64)
  return word;
}

}  // namespace

BitSet BitSet::with_max_value(uint32_t max) {
  BitSet s;
  s.words_.resize(words_for(max));
  s.max_value_ = max;
  return s;
}

BitSet BitSet::with_max_value_and_full(uint32_t max) {
  BitSet s;
  s.words_.assign(words_for(max), TinySet{~uint64_t{0}});
  // Clears the tail of the last word: max 70 leaves bits 0 to 5 of the second word. A max of 0 has
  // no words and skips this, so back() isn't called on an empty vector.
  if (max % 64 != 0) s.words_.back().bits = (uint64_t{1} << (max % 64)) - 1;
  s.len_ = max;
  s.max_value_ = max;
  return s;
}

void BitSet::check(uint32_t v) const {
  // Beyond the Part's word bound: a value in the last word's tail would
  // break the clear tail that the stored form and its count rely on.
  if (v >= max_value_) invariant_failed(fmt::format("index out of range: {} is not below max_value {}", v, max_value_));
}

void BitSet::insert(uint32_t v) {
  check(v);
  // The counter moves only when the bit changed, so inserting a value twice counts it once.
  len_ += words_[v / 64].insert(v % 64) ? 1 : 0;
}

void BitSet::remove(uint32_t v) {
  check(v);
  len_ -= words_[v / 64].remove(v % 64) ? 1 : 0;
}

bool BitSet::contains(uint32_t v) const {
  check(v);
  return words_[v / 64].contains(v % 64);
}

void BitSet::serialize(std::vector<uint8_t>& out) const {
  uint8_t buf[8];
  std::memcpy(buf, &max_value_, 4);
  out.insert(out.end(), buf, buf + 4);
  for (const TinySet& w : words_) {
    std::memcpy(buf, &w.bits, 8);
    out.insert(out.end(), buf, buf + 8);
  }
}

void BitSet::intersect_update(const ReadOnlyBitSet& other) {
  if (other.max_value() != max_value_ || other.num_words() != words_.size())
    invariant_failed(fmt::format("intersecting a bit set of max_value {} ({} words) with one of {} ({} words)",
                                 max_value_, words_.size(), other.max_value(), other.num_words()));
  len_ = 0;
  for (size_t w = 0; w < words_.size(); ++w) {
    // This set's clear tail also wipes stray bits of the other set at or above max_value, so the
    // plain word count below is right.
    words_[w].bits &= load_word(other.data_.data(), w);
    len_ += words_[w].len();
  }
}

Result<ReadOnlyBitSet> ReadOnlyBitSet::open(OwnedBytes bytes) {
  ByteReader header(bytes.as_slice());
  const Result<uint32_t> max = header.read_u32_le();
  if (!max.ok())
    return SkarvelError::invalid_data(fmt::format("bit set of {} bytes, under the 4 of its header", bytes.len()));
  bytes.advance(4);
  const size_t want = words_for(*max);
  // The remainder needs its own test: 15 bytes divide to 1 word and would otherwise pass for a max
  // of 64.
  if (bytes.len() % 8 != 0 || bytes.len() / 8 != want)
    return SkarvelError::invalid_data(
        fmt::format("bit set of max value {} has {} bytes of words, not the {} of {} words", *max, bytes.len(),
                    want * 8, want));
  uint64_t count = 0;
  for (size_t w = 0; w < want; ++w)
    count += static_cast<uint64_t>(std::popcount(below_max(load_word(bytes.data(), w), 64 * w, *max)));
  return ReadOnlyBitSet(std::move(bytes), *max, count);
}

bool AliveBitSet::contains(uint32_t v) const {
  if (v / 8 >= len_) invariant_failed(fmt::format("index out of bounds: the len is {} but the index is {}", len_, v / 8));
  // Addressing by byte matches the little-endian words: value 70 is bit 6 of byte 8, which is bit
  // 6 of word 1.
  return (bytes_[v / 8] >> (v % 8)) & 1;
}

std::optional<ReadOnlyBitSet> intersect_alive_bitset(std::optional<ReadOnlyBitSet> left,
                                                     std::optional<ReadOnlyBitSet> right) {
  // A set that is absent filters nothing, so the other one is returned as it is, with its count.
  if (!left) return right;
  if (!right) return left;
  if (left->max_value() != right->max_value() || left->num_words() != right->num_words())
    invariant_failed(fmt::format("intersecting alive bit sets of max_value {} ({} words) and {} ({} words)",
                                 left->max_value(), left->num_words(), right->max_value(), right->num_words()));
  const size_t n = left->num_words();
  std::vector<uint8_t> words(8 * n);
  uint64_t count = 0;
  for (size_t w = 0; w < n; ++w) {
    const uint64_t word = load_word(left->data_.data(), w) & load_word(right->data_.data(), w);
    std::memcpy(words.data() + 8 * w, &word, 8);
    // Tail bits set in both inputs stay in the new words, but the count leaves them out.
    count += static_cast<uint64_t>(std::popcount(below_max(word, 64 * w, left->max_value())));
  }
  return ReadOnlyBitSet(OwnedBytes(std::move(words)), left->max_value(), count);
}

ReadOnlyBitSetIter::ReadOnlyBitSetIter(const ReadOnlyBitSet& set)
    : data_(set.data_.data()), num_words_(set.num_words()), max_value_(set.max_value()) {}

std::optional<uint32_t> ReadOnlyBitSetIter::next() {
  for (;;) {
    if (current_ != 0) {
      const uint64_t v = base_ + static_cast<uint64_t>(std::countr_zero(current_));
      // Clears the lowest set bit, the one just read: 0b1100 gives 2 and leaves 0b1000 for the
      // next call.
      current_ &= current_ - 1;
      // The word's other bits are larger still.
      if (v < max_value_) return static_cast<uint32_t>(v);
      current_ = 0;
    }
    if (next_word_ == num_words_) return std::nullopt;
    base_ = 64 * next_word_;
    current_ = load_word(data_, next_word_++);
  }
}

// Steps one value at a time and returns the shortfall: skipping 5 with 3 values left returns 2.
size_t ReadOnlyBitSetIter::advance_by(size_t n) {
  for (; n > 0; --n)
    if (!next()) return n;
  return 0;
}

std::pair<size_t, std::optional<size_t>> ReadOnlyBitSetIter::size_hint() const {
  if (current_ == 0 && next_word_ == num_words_) return {0, 0};
  return {0, std::nullopt};
}

}  // namespace skarvel
