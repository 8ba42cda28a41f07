/*
 * Iterates over set bits by using up a copy of one 64-bit word at a time. next takes the lowest
 * bit left in cursor_word_ and loads later words as needed; the other moves build on it.
 */
#include "skarvel/src/query/bitset_docset.h"

#include <bit>
#include <utility>

namespace skarvel {

BitSetDocSet::BitSetDocSet(BitSet docs) : docs_(std::move(docs)) {
  if (num_words() == 0) return;
  cursor_word_ = word(0);
  doc_ = next();
}

DocId BitSetDocSet::next() {
  while (cursor_word_ == 0) {
    if (cursor_bucket_ + 1 >= num_words()) {
      cursor_bucket_ = num_words();
      return TERMINATED;
    }
    cursor_word_ = word(++cursor_bucket_);
  }
  const auto bit = static_cast<DocId>(std::countr_zero(cursor_word_));
  // Clears the lowest set bit: 10100 in binary yields bit 2 and leaves 10000.
  cursor_word_ &= cursor_word_ - 1;
  return static_cast<DocId>(cursor_bucket_ * 64) + bit;
}

DocId BitSetDocSet::advance() {
  if (doc_ != TERMINATED) doc_ = next();
  return doc_;
}

DocId BitSetDocSet::seek(DocId target) {
  if (target >= docs_.max_value()) {
    cursor_bucket_ = num_words();
    cursor_word_ = 0;
    return doc_ = TERMINATED;
  }
  const size_t bucket = target / 64;
  // Within the current word it steps on, and stays put if doc_ is already at or past target.
  if (bucket <= cursor_bucket_) {
    while (doc_ < target) doc_ = next();
    return doc_;
  }
  cursor_bucket_ = bucket;
  // Masks off bits below target: 130 selects word 2 and drops its bits 0 and 1.
  cursor_word_ = word(bucket) & (~uint64_t{0} << (target % 64));
  return doc_ = next();
}

size_t BitSetDocSet::fill_buffer(DocBuffer buffer) {
  size_t n = 0;
  while (doc_ != TERMINATED && n < buffer.size()) {
    buffer[n++] = doc_;
    doc_ = next();
  }
  return n;
}

}  // namespace skarvel
