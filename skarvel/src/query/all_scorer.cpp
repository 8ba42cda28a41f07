/*
 * Walks the ids from 0 to max_doc_ - 1 by arithmetic alone, with doc_ as the only changing state.
 */
#include "skarvel/src/query/all_scorer.h"

#include <algorithm>

namespace skarvel {

DocId AllScorer::advance() {
  if (doc_ != TERMINATED) doc_ = doc_ + 1 < max_doc_ ? doc_ + 1 : TERMINATED;
  return doc_;
}

DocId AllScorer::seek(DocId target) {
  // Sets the position outright, even backwards; seek_danger therefore calls it only for a target
  // ahead.
  doc_ = target < max_doc_ ? target : TERMINATED;
  return doc_;
}

SeekDangerResult AllScorer::seek_danger(DocId target) {
  // Without this an exhausted scorer would equal the target and report a hit.
  if (target >= TERMINATED) return {false, target};
  if (doc_ < target) seek(target);
  return {doc_ == target, doc_};
}

size_t AllScorer::fill_buffer(DocBuffer buffer) {
  if (doc_ == TERMINATED) return 0;
  // The sum is 64-bit so it cannot wrap. At document 90 of 100, a buffer of 64 gets 10 ids.
  const uint64_t end = std::min<uint64_t>(uint64_t{doc_} + buffer.size(), max_doc_);
  const size_t n = static_cast<size_t>(end - doc_);
  for (size_t i = 0; i < n; ++i) buffer[i] = doc_ + static_cast<DocId>(i);
  doc_ = end < max_doc_ ? static_cast<DocId>(end) : TERMINATED;
  return n;
}

// Counts from the current document onwards and leaves the scorer exhausted.
uint32_t AllScorer::count(const AliveBitSet& alive) {
  uint32_t n = 0;
  for (DocId d = doc_; d != TERMINATED && d < max_doc_; ++d) n += alive.contains(d) ? 1 : 0;
  doc_ = TERMINATED;
  return n;
}

uint32_t AllScorer::count_including_deleted() {
  const uint32_t n = doc_ == TERMINATED ? 0 : max_doc_ - doc_;
  doc_ = TERMINATED;
  return n;
}

}  // namespace skarvel
