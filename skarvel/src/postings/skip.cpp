/*
 * Steps through the skip entries of one term while keeping the byte and position offsets of the
 * current block. The constructor reads the first entry or enters the tail; advance moves one block
 * and seek may pass many. Both add the sizes of the blocks left behind to the offsets, then load
 * the next entry or the tail. skip_data_ points just past the entry held in info_, and seek relies
 * on that. block_max_score turns the loaded entry into a score bound.
 */
#include "skarvel/src/postings/skip.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "skarvel-bitpacker/block_packer.h"
#include "skarvel/src/fieldnorm/fieldnorm.h"
#include "skarvel/src/postings/serializer.h"

namespace skarvel {

SkipReader::SkipReader(std::span<const uint8_t> skip_data, uint32_t doc_freq, RecordOption entries)
    : skip_data_(skip_data),
      entries_(entries),
      entry_len_(static_cast<uint8_t>(skip_entry_len(entries))),
      remaining_docs_(doc_freq) {
  // Below 128 documents there is no entry to read. A term of 300 has two entries and then a tail
  // of 44.
  if (doc_freq < kBlockLen) {
    enter_tail();
  } else {
    read_block_info();
  }
}

void SkipReader::enter_tail() {
  info_ = SkipBlockInfo{};
  info_.num_docs = remaining_docs_;
  // With TERMINATED as its last document, the tail satisfies a seek to any real document. A term
  // of 256 documents ends in a tail of 0.
  last_doc_in_block_ = TERMINATED;
}

void SkipReader::read_block_info() {
  const uint8_t* p = skip_data_.data();
  // The reset leaves frequency width and sum at 0 for Basic entries, so advance can use them
  // without asking for the kind.
  info_ = SkipBlockInfo{};
  info_.kind = SkipBlockInfo::Kind::Packed;
  last_doc_in_block_ = skip_entry_u32(p);
  info_.doc_num_bits = p[4] & 0x1F;
  info_.strict_delta = (p[4] & 0x40) != 0;
  size_t n = 5;
  if (entries_ != RecordOption::Basic) {
    info_.tf_num_bits = p[5];
    n = 6;
    if (entries_ == RecordOption::WithFreqsAndPositions) {
      info_.tf_sum = skip_entry_u32(p + 6);
      n = 10;
    }
    info_.block_max_fieldnorm_id = p[n];
    const uint8_t tf = p[n + 1];
    info_.block_max_tf = tf == 255 ? std::numeric_limits<uint32_t>::max() : tf;
    n += 2;
  }
  skip_data_ = skip_data_.subspan(n);
}

void SkipReader::advance() {
  if (info_.kind == SkipBlockInfo::Kind::Tail) {
    remaining_docs_ = 0;
    byte_offset_ = std::numeric_limits<uint64_t>::max();
    last_doc_in_previous_block_ = last_doc_in_block_;
    last_doc_in_block_ = TERMINATED;
    info_ = SkipBlockInfo{};
    return;
  }
  // These sums describe the block being left, so they must run before info_ is replaced.
  remaining_docs_ -= kBlockLen;
  byte_offset_ += packed_block_len(info_.doc_num_bits) + packed_block_len(info_.tf_num_bits);
  position_offset_ += info_.tf_sum;
  last_doc_in_previous_block_ = last_doc_in_block_;
  if (remaining_docs_ < kBlockLen) {
    enter_tail();
  } else {
    read_block_info();
  }
}

// With blocks ending at 90 and 210 and a tail of 44, seek(150) from the first block lands on the
// second, and seek(250) passes both and enters the tail with 210 as the previous last document.
bool SkipReader::seek(DocId target) {
  if (last_doc_in_block_ >= target) return false;
  if (info_.kind == SkipBlockInfo::Kind::Tail) {
    // Only a target past TERMINATED gets here: the empty tail ends the walk.
    advance();
    return true;
  }
  // Pass the current block and every block whose last doc is below target on
  // the entries' last docs, widths and frequency sums alone; only the entry
  // landed on is read whole.
  const bool has_freqs = entries_ != RecordOption::Basic;
  const bool has_sums = entries_ == RecordOption::WithFreqsAndPositions;
  uint64_t byte_offset = byte_offset_ + packed_block_len(info_.doc_num_bits) + packed_block_len(info_.tf_num_bits);
  uint64_t position_offset = position_offset_ + info_.tf_sum;
  uint32_t remaining = remaining_docs_ - kBlockLen;
  DocId prev = last_doc_in_block_;
  const uint8_t* p = skip_data_.data();
  while (remaining >= kBlockLen) {
    const DocId last = skip_entry_u32(p);
    if (last >= target) break;
    byte_offset += packed_block_len(p[4] & 0x1F) + (has_freqs ? packed_block_len(p[5]) : 0);
    position_offset += has_sums ? skip_entry_u32(p + 6) : 0;
    remaining -= kBlockLen;
    prev = last;
    p += entry_len_;
  }
  // Leaves skip_data_ at the entry landed on, which read_block_info then consumes.
  skip_data_ = skip_data_.subspan(static_cast<size_t>(p - skip_data_.data()));
  byte_offset_ = byte_offset;
  position_offset_ = position_offset;
  remaining_docs_ = remaining;
  last_doc_in_previous_block_ = prev;
  if (remaining < kBlockLen) {
    enter_tail();
  } else {
    read_block_info();
  }
  return true;
}

Score SkipReader::block_max_score(const Bm25Weight& weight, float segment_average_fieldnorm) const {
  const float cap = weight.weight();
  if (info_.kind == SkipBlockInfo::Kind::Tail || entries_ == RecordOption::Basic) return cap;
  if (info_.block_max_fieldnorm_id == 0 && info_.block_max_tf == 0) return cap;
  // Written as a negation so that a NaN average also falls back to the cap; the average divides
  // below.
  if (!(segment_average_fieldnorm > 0.0f) || !std::isfinite(segment_average_fieldnorm)) return cap;
  // The writer's norm of the pair's id, in its order of operations.
  const float dl = static_cast<float>(length_of_id(info_.block_max_fieldnorm_id));
  const float norm = ((dl * kBm25B) / segment_average_fieldnorm + 0.25f) * kBm25K1;
  const float tf = static_cast<float>(info_.block_max_tf);
  // A stored frequency of 255 arrives here as the u32 maximum, so the fraction comes close to 1
  // and the bound close to the cap.
  float bound = tf / (norm + tf) * cap;
  // A searcher average of 12 over a segment average of 10 raises the bound by 1.2. A ratio of 1 or
  // less leaves it alone, since a smaller average only makes norms larger and scores lower.
  const float ratio = weight.average_fieldnorm() / segment_average_fieldnorm;
  if (ratio > 1.0f) {
    // A few f32 roundings separate the bound from a document's score.
    bound = bound * ratio * (1.0f + 8 * FLT_EPSILON);
  }
  return std::min(bound, cap);
}

}  // namespace skarvel
