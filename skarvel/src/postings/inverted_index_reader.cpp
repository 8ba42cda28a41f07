/*
 * Turns a term into readable postings: a look-up gives its TermInfo, whose ranges select the bytes
 * to read from the postings and positions slices. read_postings chains that look-up to
 * read_postings_from_terminfo, which builds on the block-level reader and adds a positions reader
 * when one is wanted. A failure at any of these steps is returned to the caller through Result.
 */
#include "skarvel/src/postings/inverted_index_reader.h"

#include <algorithm>

namespace skarvel {

InvertedIndexReader::InvertedIndexReader(std::shared_ptr<const TermDictionary> terms, FileSlice postings,
                                         FileSlice positions, RecordOption record_option, uint64_t total_num_tokens,
                                         uint32_t max_doc)
    : terms_(std::move(terms)),
      postings_(std::move(postings)),
      positions_(std::move(positions)),
      record_option_(record_option),
      total_num_tokens_(total_num_tokens),
      max_doc_(max_doc) {}

InvertedIndexReader InvertedIndexReader::empty(RecordOption record_option, uint32_t max_doc) {
  // The empty dictionary lives for the process: share it without owning it.
  std::shared_ptr<const TermDictionary> terms(&TermDictionary::empty(), [](const TermDictionary*) {});
  return InvertedIndexReader(std::move(terms), FileSlice::empty(), FileSlice::empty(), record_option, 0, max_doc);
}

float InvertedIndexReader::segment_average_fieldnorm() const {
  // A segment without documents averages 0 instead of dividing by zero.
  if (max_doc_ == 0) return 0.0f;
  return static_cast<float>(total_num_tokens_) / static_cast<float>(max_doc_);
}

Result<BlockSegmentPostings> InvertedIndexReader::read_block_postings_from_terminfo(const TermInfo& info,
                                                                                   RecordOption requested) const {
  // The lesser option wins, since a field cannot give more than it recorded; this also meets
  // open's rule that effective is at most the field's option. Asking a Basic field for positions
  // gives Basic.
  const RecordOption effective = std::min(record_option_, requested);
  SKARVEL_ASSIGN_OR_RETURN(OwnedBytes bytes,
                           postings_.read_bytes_range(info.postings_range.start, info.postings_range.end));
  // The field's own option goes along with effective: open uses it to work out the skip entry
  // layout, while effective can turn off frequency decoding.
  return BlockSegmentPostings::open(info.doc_freq, std::move(bytes), record_option_, effective, max_doc_);
}

Result<SegmentPostings> InvertedIndexReader::read_postings_from_terminfo(const TermInfo& info,
                                                                         RecordOption requested) const {
  SKARVEL_ASSIGN_OR_RETURN(BlockSegmentPostings block, read_block_postings_from_terminfo(info, requested));
  std::optional<PositionReader> positions;
  // The positions slice is read only if the field records positions and the caller asked for them,
  // which spares other callers that read.
  if (std::min(record_option_, requested) == RecordOption::WithFreqsAndPositions) {
    SKARVEL_ASSIGN_OR_RETURN(OwnedBytes stream,
                             positions_.read_bytes_range(info.positions_range.start, info.positions_range.end));
    SKARVEL_ASSIGN_OR_RETURN(PositionReader reader, PositionReader::open(std::move(stream)));
    positions.emplace(std::move(reader));
  }
  return SegmentPostings(std::move(block), std::move(positions));
}

Result<std::optional<SegmentPostings>> InvertedIndexReader::read_postings(std::string_view term,
                                                                          RecordOption requested) const {
  SKARVEL_ASSIGN_OR_RETURN(std::optional<TermInfo> info, get_term_info(term));
  // An unknown term is a success holding nothing, kept apart from a failed look-up.
  if (!info) return std::optional<SegmentPostings>();
  SKARVEL_ASSIGN_OR_RETURN(SegmentPostings postings, read_postings_from_terminfo(*info, requested));
  return std::optional<SegmentPostings>(std::move(postings));
}

}  // namespace skarvel
