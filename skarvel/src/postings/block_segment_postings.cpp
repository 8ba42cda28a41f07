#include "skarvel/src/postings/block_segment_postings.h"

#include <algorithm>

#include <fmt/format.h>

#include "skarvel-common/byte_reader.h"
#include "skarvel-common/vint.h"
#include "skarvel/src/postings/serializer.h"

namespace skarvel {

namespace {

// Every skip entry at once: the widths, where the blocks end and the last
// docs, so that no later step of the walk can leave the term's bytes.
Result<void> check_entries(std::span<const uint8_t> skip, size_t entry_len, RecordOption entries, size_t data_len,
                           uint32_t doc_limit) {
  uint64_t end = 0;
  uint64_t prev_last = 0;
  for (size_t at = 0, block = 0; at < skip.size(); at += entry_len, ++block) {
    const uint8_t* p = skip.data() + at;
    const uint32_t last = skip_entry_u32(p);
    // 128 distinct docs a block: each last doc is at least 128 past the one before.
    const uint64_t min_last = block == 0 ? kBlockLen - 1 : prev_last + kBlockLen;
    if (last >= doc_limit || last < min_last) {
      return SkarvelError::invalid_data(fmt::format("skip entry {}: last doc {} out of order", block, last));
    }
    prev_last = last;
    end += packed_block_len(p[4] & 0x1F);
    if (entries != RecordOption::Basic) {
      if (p[5] > 32) return SkarvelError::invalid_data(fmt::format("skip entry {}: frequency width {}", block, p[5]));
      end += packed_block_len(p[5]);
    }
  }
  if (end > data_len) {
    return SkarvelError::invalid_data(fmt::format("postings blocks end at byte {} past the {} bytes", end, data_len));
  }
  return {};
}

}  // namespace

BlockSegmentPostings::BlockSegmentPostings(OwnedBytes bytes, std::span<const uint8_t> skip,
                                           std::span<const uint8_t> data, uint32_t doc_freq, RecordOption entries,
                                           FreqHandling freqs, uint32_t max_doc)
    : bytes_(std::move(bytes)),
      data_(data),
      doc_freq_(doc_freq),
      max_doc_(std::min(max_doc, TERMINATED)),
      freq_handling_(freqs),
      skip_(skip, doc_freq, entries) {
  docs_.fill(TERMINATED);
  freqs_.fill(1);
}

BlockSegmentPostings BlockSegmentPostings::empty() {
  BlockSegmentPostings p(OwnedBytes::empty(), {}, {}, 0, RecordOption::Basic, FreqHandling::Absent, 0);
  p.load_block();
  return p;
}

Result<BlockSegmentPostings> BlockSegmentPostings::open(uint32_t doc_freq, OwnedBytes bytes, RecordOption field_option,
                                                        RecordOption effective, uint32_t max_doc) {
  const uint32_t doc_limit = std::min(max_doc, TERMINATED);
  if (doc_freq > doc_limit) {
    return SkarvelError::invalid_data(fmt::format("postings of {} documents in a segment of {}", doc_freq, max_doc));
  }
  RecordOption entries = field_option;
  std::span<const uint8_t> skip;
  std::span<const uint8_t> data = bytes.as_slice();
  if (doc_freq >= kBlockLen) {
    ByteReader r(bytes.as_slice());
    SKARVEL_ASSIGN_OR_RETURN(const uint64_t skip_len, VInt::deserialize(r));
    if (skip_len > r.remaining()) {
      return SkarvelError::invalid_data(
          fmt::format("skip data of {} bytes past the term's {} bytes", skip_len, r.remaining()));
    }
    const uint64_t blocks = doc_freq / kBlockLen;
    // A term written without frequencies has 5-byte entries in any field.
    if (skip_len < blocks * 8) entries = RecordOption::Basic;
    const size_t entry_len = skip_entry_len(entries);
    if (skip_len != blocks * entry_len) {
      return SkarvelError::invalid_data(
          fmt::format("skip data of {} bytes for {} entries of {} bytes", skip_len, blocks, entry_len));
    }
    skip = r.rest().first(skip_len);
    data = r.rest().subspan(skip_len);
    SKARVEL_TRY(check_entries(skip, entry_len, entries, data.size(), doc_limit));
  }
  FreqHandling freqs = FreqHandling::Decode;
  if (entries == RecordOption::Basic && doc_freq >= kBlockLen) {
    freqs = FreqHandling::Absent;
  } else if (field_option == RecordOption::Basic) {
    freqs = FreqHandling::Absent;
  } else if (effective == RecordOption::Basic) {
    freqs = FreqHandling::Skip;
  }
  BlockSegmentPostings out(std::move(bytes), skip, data, doc_freq, entries, freqs, doc_limit);
  out.load_block();
  return out;
}

void BlockSegmentPostings::moved() {
  loaded_ = false;
  freqs_pending_ = false;
  block_max_cache_.reset();
}

void BlockSegmentPostings::fail(std::string what) {
  if (!error_) error_ = SkarvelError::invalid_data(std::move(what));
  docs_.fill(TERMINATED);
  block_len_ = 0;
  freqs_.fill(1);
  freqs_pending_ = false;
}

void BlockSegmentPostings::load_block() {
  if (loaded_) return;
  loaded_ = true;
  if (error_) {
    docs_.fill(TERMINATED);
    block_len_ = 0;
    return;
  }
  const SkipBlockInfo& info = skip_.block_info();
  if (info.kind == SkipBlockInfo::Kind::Tail) {
    load_tail(info.num_docs);
  } else {
    load_packed();
  }
}

bool BlockSegmentPostings::load_tail(uint32_t k) {
  docs_.fill(TERMINATED);
  freqs_.fill(1);
  block_len_ = k;
  if (k == 0) return true;
  const uint64_t offset = skip_.byte_offset();
  if (offset > data_.size()) {
    fail("postings tail starts past the term's bytes");
    return false;
  }
  ByteReader r(data_.subspan(offset));
  const bool after_blocks = doc_freq_ >= kBlockLen;
  uint64_t doc = skip_.last_doc_in_previous_block();
  for (uint32_t i = 0; i < k; ++i) {
    auto delta = VInt::deserialize(r);
    if (!delta.ok()) {
      fail(fmt::format("postings tail ends inside doc {} of {}", i, k));
      return false;
    }
    if (*delta == 0 && (i > 0 || after_blocks)) {
      fail("postings doc ids fail to increase");
      return false;
    }
    doc += *delta;
    if (doc >= max_doc_) {
      fail(fmt::format("postings doc id {} reaches max_doc {}", doc, max_doc_));
      return false;
    }
    docs_[i] = static_cast<DocId>(doc);
  }
  if (freq_handling_ == FreqHandling::Decode && r.empty()) tail_without_freqs_ = true;
  if (freq_handling_ == FreqHandling::Decode && !r.empty()) {
    for (uint32_t i = 0; i < k; ++i) {
      auto tf = VInt::deserialize(r);
      if (!tf.ok() || *tf > UINT32_MAX) {
        fail(fmt::format("postings tail ends inside frequency {} of {}", i, k));
        return false;
      }
      freqs_[i] = static_cast<uint32_t>(*tf);
    }
  }
  return true;
}

bool BlockSegmentPostings::load_packed() {
  const SkipBlockInfo& info = skip_.block_info();
  const uint64_t offset = skip_.byte_offset();
  const size_t doc_bytes = packed_block_len(info.doc_num_bits);
  const size_t tf_bytes = packed_block_len(info.tf_num_bits);
  if (offset > data_.size() || data_.size() - offset < doc_bytes + tf_bytes) {
    fail("postings block past the term's bytes");
    return false;
  }
  block_len_ = kBlockLen;
  const uint8_t* in = data_.data() + offset;
  const uint32_t prev = skip_.last_doc_in_previous_block();
  if (info.strict_delta) {
    // doc_i = doc_(i-1) + value_i + 1; a first doc 0 of the term is value_0
    // itself (the base -1 wraps to it).
    unpack_block_prefix_sum(in, info.doc_num_bits, docs_.data(), prev == 0 ? UINT32_MAX : prev, 1);
  } else {
    unpack_block(in, info.doc_num_bits, docs_.data());
    const bool first_block = skip_.remaining_docs() == doc_freq_;
    for (size_t i = 0; i < kBlockLen; ++i) {
      if (docs_[i] == 0 && (i > 0 || !first_block)) {
        fail("postings doc ids fail to increase");
        return false;
      }
    }
    prefix_sum_block(docs_.data(), prev, 0);
  }
  // The u32 running sums are the true doc ids unless one wrapped. prev is
  // below 2^31 and each step at most 2^width, so at widths up to
  // kNoWrapWidth 128 steps cannot reach 2^32. Above it a step is still at
  // most 2^31, so a sum that wraps must first pass 2^31: a doc with bit 31
  // clear after docs with bit 31 clear is exact, and no true doc has it set.
  if (info.doc_num_bits > kNoWrapWidth) {
    uint32_t all = 0;
    for (const DocId d : docs_) all |= d;
    if ((all & 0x80000000u) != 0) {
      fail("postings doc ids pass 2^31");
      return false;
    }
  }
  // Docs only grow within a block: the last one bounds them all, and the
  // skip entry's was checked against max_doc at open.
  const DocId last = docs_[kBlockLen - 1];
  if (last >= max_doc_ || last != skip_.last_doc_in_block()) {
    fail(fmt::format("postings block ends at doc {}, its skip entry at {}", last, skip_.last_doc_in_block()));
    return false;
  }
  // Frequencies wait until one is read: a seek passes most blocks' docs
  // without them. Without Decode the buffer holds 1s throughout.
  freqs_pending_ = freq_handling_ == FreqHandling::Decode;
  return true;
}

void BlockSegmentPostings::load_freqs() const {
  freqs_pending_ = false;
  const SkipBlockInfo& info = skip_.block_info();
  // load_packed checked that the frequency block lies within the data.
  const uint8_t* in = data_.data() + skip_.byte_offset() + packed_block_len(info.doc_num_bits);
  unpack_block_add(in, info.tf_num_bits, freqs_.data(), info.strict_delta ? 1 : 0);
}

void BlockSegmentPostings::advance() {
  skip_.advance();
  moved();
  load_block();
}

void BlockSegmentPostings::shallow_seek(DocId target) {
  if (skip_.seek(target)) moved();
}

size_t BlockSegmentPostings::seek(DocId target) {
  shallow_seek(target);
  load_block();
  size_t start = 0;
  for (size_t half = 64; half >= 1; half /= 2) start = docs_[start + half - 1] < target ? start + half : start;
  return start;
}

Score BlockSegmentPostings::block_max_score(const Bm25Weight& weight, float segment_average_fieldnorm) {
  if (!block_max_cache_) block_max_cache_ = skip_.block_max_score(weight, segment_average_fieldnorm);
  return *block_max_cache_;
}

}  // namespace skarvel
