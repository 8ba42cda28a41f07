#include "skarvel/src/postings/skip.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "skarvel-bitpacker/block_packer.h"
#include "skarvel/src/fieldnorm/fieldnorm.h"

namespace skarvel {

SkipReader::SkipReader(std::span<const uint8_t> skip_data, uint32_t doc_freq, RecordOption entries)
    : skip_data_(skip_data), entries_(entries), remaining_docs_(doc_freq) {
  if (doc_freq < kBlockLen) {
    enter_tail();
  } else {
    read_block_info();
  }
}

void SkipReader::enter_tail() {
  info_ = SkipBlockInfo{};
  info_.num_docs = remaining_docs_;
  last_doc_in_block_ = TERMINATED;
}

void SkipReader::read_block_info() {
  const uint8_t* p = skip_data_.data();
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

bool SkipReader::seek(DocId target) {
  bool moved = false;
  while (last_doc_in_block_ < target) {
    advance();
    moved = true;
  }
  return moved;
}

Score SkipReader::block_max_score(const Bm25Weight& weight, float segment_average_fieldnorm) const {
  const float cap = weight.weight();
  if (info_.kind == SkipBlockInfo::Kind::Tail || entries_ == RecordOption::Basic) return cap;
  if (info_.block_max_fieldnorm_id == 0 && info_.block_max_tf == 0) return cap;
  if (!(segment_average_fieldnorm > 0.0f) || !std::isfinite(segment_average_fieldnorm)) return cap;
  // The writer's norm of the pair's id, in its order of operations.
  const float dl = static_cast<float>(length_of_id(info_.block_max_fieldnorm_id));
  const float norm = ((dl * kBm25B) / segment_average_fieldnorm + 0.25f) * kBm25K1;
  const float tf = static_cast<float>(info_.block_max_tf);
  float bound = tf / (norm + tf) * cap;
  const float ratio = weight.average_fieldnorm() / segment_average_fieldnorm;
  if (ratio > 1.0f) {
    // A few f32 roundings separate the bound from a document's score.
    bound = bound * ratio * (1.0f + 8 * FLT_EPSILON);
  }
  return std::min(bound, cap);
}

}  // namespace skarvel
