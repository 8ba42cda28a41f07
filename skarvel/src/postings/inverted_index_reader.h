// One field of one segment as the query side reads it: its term dictionary,
// its postings and positions data and its record option. Immutable, shared.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "skarvel-common/error.h"
#include "skarvel-common/file_slice.h"
#include "skarvel/src/postings/block_segment_postings.h"
#include "skarvel/src/postings/segment_postings.h"
#include "skarvel/src/schema/schema.h"
#include "skarvel/src/termdict/termdict.h"

namespace skarvel {

class InvertedIndexReader {
 public:
  // `postings` is the field's postings data without its leading u64 token
  // count, which `total_num_tokens` holds; `positions` may be empty. Doc
  // ids of the postings must stay below max_doc, the segment's.
  InvertedIndexReader(std::shared_ptr<const TermDictionary> terms, FileSlice postings, FileSlice positions,
                      RecordOption record_option, uint64_t total_num_tokens, uint32_t max_doc);
  // The reader of a field no document has.
  static InvertedIndexReader empty(RecordOption record_option, uint32_t max_doc);

  const TermDictionary& terms() const { return *terms_; }
  RecordOption record_option() const { return record_option_; }
  uint64_t total_num_tokens() const { return total_num_tokens_; }
  uint32_t max_doc() const { return max_doc_; }
  // The field's average length in this segment as its writer computed it
  // (tokens / max_doc in f32; 0 in a segment of no documents).
  float segment_average_fieldnorm() const;

  Result<std::optional<TermInfo>> get_term_info(std::string_view term) const { return terms_->get(term); }

  // The term's postings read as the smaller of the field's option and
  // `requested`; positions only when both have them.
  Result<SegmentPostings> read_postings_from_terminfo(const TermInfo& info, RecordOption requested) const;
  Result<BlockSegmentPostings> read_block_postings_from_terminfo(const TermInfo& info, RecordOption requested) const;
  // None when the field does not hold the term.
  Result<std::optional<SegmentPostings>> read_postings(std::string_view term, RecordOption requested) const;

 private:
  std::shared_ptr<const TermDictionary> terms_;
  FileSlice postings_;
  FileSlice positions_;
  RecordOption record_option_;
  uint64_t total_num_tokens_;
  uint32_t max_doc_;
};

}  // namespace skarvel
