/*
 * Turns a stream of terms and their documents into bytes for three sinks. Calls run open, then
 * new_term, write_doc per document and close_term for each term, and close at the end. write_doc
 * gathers documents and position deltas into fixed blocks; a full block is packed into memory at
 * once, while close_term encodes the remainder as VInts and sends everything out. Running totals
 * of the bytes written give the ranges stored in each TermInfo. The buffers are shared between
 * terms, so a term relies on close_term having emptied them.
 */
#include "skarvel/src/postings/serializer.h"

#include <cstring>

#include <fmt/format.h>

#include "skarvel-common/vint.h"

namespace skarvel {

namespace {

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  uint8_t b[4];
  std::memcpy(b, &v, 4);  // little-endian hosts only (x86-64)
  out.insert(out.end(), b, b + 4);
}

}  // namespace

// The lengths add up from the fields write_full_block pushes: 4 bytes of last doc and 1 of doc
// width make 5; 1 of frequency width and 2 of block-max pair make 8; 4 of frequency sum make 12. A
// change to either side must be made in SkipReader too.
size_t skip_entry_len(RecordOption entries) {
  switch (entries) {
    case RecordOption::Basic:
      return 5;
    case RecordOption::WithFreqs:
      return 8;
    case RecordOption::WithFreqsAndPositions:
      return 12;
  }
  invariant_failed("skip_entry_len: unknown record option");
}

Result<std::unique_ptr<FieldSerializer>> FieldSerializer::open(RecordOption option,
                                                               std::optional<FieldNormReader> fieldnorms,
                                                               uint64_t total_num_tokens, ByteSink& postings,
                                                               ByteSink* positions,
                                                               ByteSink& term_dictionary) {
  SKARVEL_CHECK(option != RecordOption::WithFreqsAndPositions || positions != nullptr,
                "FieldSerializer::open: a positions field needs a positions writer");
  // Plain new, because make_unique cannot reach the private constructor.
  std::unique_ptr<FieldSerializer> s(
      new FieldSerializer(option, std::move(fieldnorms), total_num_tokens, postings, positions, term_dictionary));
  // Creating the builder can fail, which a constructor cannot return, so dictionary_ is filled in
  // afterwards.
  SKARVEL_ASSIGN_OR_RETURN(TermDictionaryBuilder builder, TermDictionaryBuilder::create(term_dictionary));
  s->dictionary_.emplace(std::move(builder));
  return s;
}

FieldSerializer::FieldSerializer(RecordOption option, std::optional<FieldNormReader> fieldnorms,
                                 uint64_t total_num_tokens, ByteSink& postings, ByteSink* positions,
                                 ByteSink& term_dictionary)
    : option_(option),
      fieldnorms_(std::move(fieldnorms)),
      postings_out_(&postings),
      positions_out_(option == RecordOption::WithFreqsAndPositions ? positions : nullptr),
      term_dictionary_out_(&term_dictionary) {
  // The document count is a divisor, so with no norms or no documents the average stays 0. 1000
  // tokens over 200 documents give 5.0.
  if (fieldnorms_ && fieldnorms_->num_docs() > 0) {
    average_fieldnorm_ = static_cast<float>(total_num_tokens) / static_cast<float>(fieldnorms_->num_docs());
  }
  if (positions_out_ != nullptr) position_data_.reserve(128000);
}

Result<void> FieldSerializer::new_term(std::string_view term, uint32_t doc_freq, bool record_term_freq) {
  SKARVEL_CHECK(!term_open_, "Called new_term, while the previous term was not closed.");
  block_len_ = 0;
  last_doc_in_previous_block_ = 0;
  // Both starts are taken before the term writes anything; close_term pairs them with the totals
  // reached by then.
  postings_start_ = postings_written_;
  positions_start_ = positions_written_;
  term_doc_count_ = 0;
  // A refused key returns before term_open_ is set, so a later close_term does nothing and no
  // value is inserted for it.
  SKARVEL_TRY(dictionary_->insert_key(term));
  term_open_ = true;
  bm25_.reset();
  // With frequencies off, write_full_block emits 5-byte entries even in a field whose option has
  // them, so such a term has to be read with Basic entries.
  term_freq_enabled_ = record_term_freq && option_ != RecordOption::Basic;
  if (term_freq_enabled_ && fieldnorms_ && fieldnorms_->num_docs() > 0) {
    bm25_ = Bm25Weight::for_one_term(doc_freq, fieldnorms_->num_docs(), average_fieldnorm_);
  }
  return {};
}

void FieldSerializer::write_doc(DocId doc, uint32_t term_freq, std::span<const uint32_t> position_deltas) {
  ++term_doc_count_;
  block_docs_[block_len_] = doc;
  block_freqs_[block_len_] = term_freq;
  // Packing on the 128th document means a term of exactly 128 documents has one block and no tail.
  if (++block_len_ == kBlockLen) write_full_block();
  if (positions_out_ != nullptr) {
    SKARVEL_CHECK(position_deltas.size() == term_freq, "assertion failed: position_deltas.len() == term_freq");
    for (uint32_t d : position_deltas) {
      // Position blocks ignore document borders: documents with 100 and 50 positions fill one
      // block of 128 and leave 22 deltas waiting.
      position_block_[position_block_len_] = d;
      if (++position_block_len_ == kBlockLen) write_position_block();
    }
  }
}

void FieldSerializer::write_full_block() {
  // Strict deltas: each doc minus the one before minus one; the term's
  // first doc is its own value.
  uint32_t prev = last_doc_in_previous_block_;
  // Documents must strictly increase, or the subtraction wraps. A first block starting 3, 4, 9
  // gives 3, 0, 4; a later block starting at 205 after one that ended at 200 starts with 4.
  for (size_t i = 0; i < kBlockLen; ++i) {
    const uint32_t doc = block_docs_[i];
    values_[i] = (i == 0 && skip_buf_.empty()) ? doc : doc - prev - 1;
    prev = doc;
  }
  const uint8_t doc_width = block_num_bits(values_.data());
  // Has to follow the delta loop, which takes an empty skip_buf_ as the sign of the term's first
  // block. The pushes from here on fix the field order that SkipReader::read_block_info expects.
  put_u32(skip_buf_, block_docs_[kBlockLen - 1]);
  last_doc_in_previous_block_ = block_docs_[kBlockLen - 1];
  // The reader keeps only the low five bits of this byte as the width, so 32 would read back as 0.
  if (doc_width >= 32) invariant_failed(fmt::format("bitwidth needs to be less than 32, but got {}", doc_width));
  skip_buf_.push_back(doc_width | kStrictDeltaFlag);
  pack_block(values_.data(), doc_width, packed_.data());
  postings_buf_.insert(postings_buf_.end(), packed_.begin(), packed_.begin() + packed_block_len(doc_width));
  if (term_freq_enabled_) {
    uint32_t sum = 0;
    for (size_t i = 0; i < kBlockLen; ++i) {
      // Needs a frequency of at least 1; a 0 would wrap to the u32 maximum and force the widest
      // packing.
      values_[i] = block_freqs_[i] - 1;
      sum += block_freqs_[i];
    }
    const uint8_t freq_width = block_num_bits(values_.data());
    pack_block(values_.data(), freq_width, packed_.data());
    postings_buf_.insert(postings_buf_.end(), packed_.begin(), packed_.begin() + packed_block_len(freq_width));
    skip_buf_.push_back(freq_width);
    // The sum counts the block's positions, which lets a reader move its position offset past the
    // block without decoding frequencies.
    if (option_ == RecordOption::WithFreqsAndPositions) put_u32(skip_buf_, sum);
    write_block_max_pair();
  }
  block_len_ = 0;
}

// Picks the document with the highest tf / (tf + norm) and stores its norm id and frequency, from
// which SkipReader::block_max_score rebuilds a bound. With tf 3 and norm 1 the value is 0.75, so
// tf 2 with norm 0.5 wins at 0.8. Without norms it stores (0, 0), which the reader takes as no
// bound.
void FieldSerializer::write_block_max_pair() {
  if (!bm25_ || !fieldnorms_) {
    skip_buf_.push_back(0);
    skip_buf_.push_back(0);
    return;
  }
  const Bm25NormCache& norms = bm25_->norm_cache();
  uint8_t best_id = 0;
  uint32_t best_tf = 0;
  // Below any real value, so the first document is taken whatever its score.
  float best = -1.0f;
  for (size_t i = 0; i < kBlockLen; ++i) {
    SKARVEL_CHECK(block_docs_[i] < fieldnorms_->num_docs(), "block-max pair: doc below the segment's doc count");
    const uint8_t id = fieldnorms_->id_of_doc(block_docs_[i]);
    const float tf = static_cast<float>(block_freqs_[i]);
    const float value = tf / (tf + norms[id]);
    // On ties the later document wins.
    if (!(best > value)) {
      best = value;
      best_id = id;
      best_tf = block_freqs_[i];
    }
  }
  skip_buf_.push_back(best_id);
  // One byte holds the frequency: 300 is stored as 255, which the reader widens to the u32 maximum
  // so that the bound is not too low.
  skip_buf_.push_back(static_cast<uint8_t>(best_tf < 255 ? best_tf : 255));
}

void FieldSerializer::write_position_block() {
  const uint8_t width = block_num_bits(position_block_.data());
  pack_block(position_block_.data(), width, packed_.data());
  position_widths_.push_back(width);
  position_data_.insert(position_data_.end(), packed_.begin(), packed_.begin() + packed_block_len(width));
  position_block_len_ = 0;
}

Result<void> FieldSerializer::write_postings(std::span<const uint8_t> bytes) {
  SKARVEL_TRY(postings_out_->write(bytes));
  // Counted only after the sink took the bytes, so a failed write does not shift later offsets.
  postings_written_ += bytes.size();
  return {};
}

Result<void> FieldSerializer::write_positions(std::span<const uint8_t> bytes) {
  SKARVEL_TRY(positions_out_->write(bytes));
  positions_written_ += bytes.size();
  return {};
}

Result<void> FieldSerializer::close_term() {
  if (!term_open_) return {};
  term_open_ = false;
  if (block_len_ > 0) {
    // Tail deltas are plain differences, without the minus one of packed blocks: after a block
    // ending at 200, documents 205 and 206 are written as 5 and 1. Tail frequencies are likewise
    // stored as they are.
    uint32_t prev = last_doc_in_previous_block_;
    for (size_t i = 0; i < block_len_; ++i) {
      VInt::serialize_into_vec(block_docs_[i] - prev, postings_buf_);
      prev = block_docs_[i];
    }
    if (term_freq_enabled_) {
      for (size_t i = 0; i < block_len_; ++i) VInt::serialize_into_vec(block_freqs_[i], postings_buf_);
    }
    block_len_ = 0;
  }
  bm25_.reset();
  std::vector<uint8_t> head;
  // A shorter term has no skip entries and gets no length prefix either; the reader tells the two
  // cases apart by the document count.
  if (term_doc_count_ >= kBlockLen) {
    VInt::serialize_into_vec(skip_buf_.size(), head);
    head.insert(head.end(), skip_buf_.begin(), skip_buf_.end());
  }
  skip_buf_.clear();
  SKARVEL_TRY(write_postings(head));
  SKARVEL_TRY(write_postings(postings_buf_));
  postings_buf_.clear();
  if (positions_out_ != nullptr) {
    // Leftover deltas go behind the packed blocks in position_data_; the width count written ahead
    // tells where the blocks end.
    for (size_t i = 0; i < position_block_len_; ++i) VInt::serialize_into_vec(position_block_[i], position_data_);
    position_block_len_ = 0;
    std::vector<uint8_t> widths;
    VInt::serialize_into_vec(position_widths_.size(), widths);
    widths.insert(widths.end(), position_widths_.begin(), position_widths_.end());
    SKARVEL_TRY(write_positions(widths));
    SKARVEL_TRY(write_positions(position_data_));
    position_widths_.clear();
    position_data_.clear();
  }
  const TermInfo info{term_doc_count_, {postings_start_, postings_written_}, {positions_start_, positions_written_}};
  return dictionary_->insert_value(info);
}

Result<void> FieldSerializer::close() {
  // Does nothing when no term is open, so close may follow close_term directly.
  SKARVEL_TRY(close_term());
  SKARVEL_TRY(dictionary_->finish());
  // The dictionary's type word: the FST form.
  uint8_t type[4];
  const uint32_t t = kFstDictionaryType;
  std::memcpy(type, &t, 4);
  return term_dictionary_out_->write(type);
}

}  // namespace skarvel
