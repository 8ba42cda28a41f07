// Walks a term's skip entries block by block without decoding any block: a
// seek passes whole blocks on their last doc ids alone.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <span>

#include "skarvel-bitpacker/block_packer.h"
#include "skarvel/src/docset/bm25.h"
#include "skarvel/src/docset/docset.h"
#include "skarvel/src/schema/schema.h"

namespace skarvel {

struct SkipBlockInfo {
  enum class Kind : uint8_t { Packed, Tail };
  Kind kind = Kind::Tail;
  // Packed only.
  uint8_t doc_num_bits = 0;
  bool strict_delta = true;
  uint8_t tf_num_bits = 0;
  uint32_t tf_sum = 0;
  uint8_t block_max_fieldnorm_id = 0;
  uint32_t block_max_tf = 0;  // the stored 255 reads as u32 max
  // Tail only.
  uint32_t num_docs = 0;
};

// A little-endian u32 of a skip entry.
inline uint32_t skip_entry_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);  // little-endian hosts only (x86-64)
  return v;
}

class SkipReader {
 public:
  // The reader of a term of doc_freq documents whose entries (one per full
  // block, of `entries`' size) are `skip_data`. REQUIRES: the entries were
  // checked whole (BlockSegmentPostings::open does).
  SkipReader(std::span<const uint8_t> skip_data, uint32_t doc_freq, RecordOption entries);

  // Moves to the next block; past the tail it stays on an empty tail.
  void advance();
  // Advances until last_doc_in_block() >= target. Returns whether it moved.
  bool seek(DocId target);

  DocId last_doc_in_block() const { return last_doc_in_block_; }
  DocId last_doc_in_previous_block() const { return last_doc_in_previous_block_; }
  uint64_t byte_offset() const { return byte_offset_; }
  uint64_t position_offset() const { return position_offset_; }
  uint32_t remaining_docs() const { return remaining_docs_; }
  const SkipBlockInfo& block_info() const { return info_; }
  RecordOption entries() const { return entries_; }

  // An upper bound of the score, under `weight`, of every document of the
  // current block. The stored pair was chosen under the segment's own
  // average length (tokens / max_doc, as the writer had it); a searcher with
  // a larger average shrinks every norm by at most avg_searcher /
  // avg_segment, so the pair's score under the segment's average times
  // max(1, that ratio) bounds the block. Capped at weight; the tail, a
  // (0, 0) pair (no norms when written) and entries without frequencies are
  // bounded by weight itself.
  Score block_max_score(const Bm25Weight& weight, float segment_average_fieldnorm) const;

 private:
  void read_block_info();
  // The tail of the remaining documents: TERMINATED ends it.
  void enter_tail();

  std::span<const uint8_t> skip_data_;
  RecordOption entries_;
  uint8_t entry_len_;
  DocId last_doc_in_block_ = TERMINATED;
  DocId last_doc_in_previous_block_ = 0;
  uint64_t byte_offset_ = 0;
  uint64_t position_offset_ = 0;
  uint32_t remaining_docs_ = 0;
  SkipBlockInfo info_;
};

}  // namespace skarvel
