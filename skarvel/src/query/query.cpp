/*
 * Sums statistics over all segments of a searcher and supplies Query's whole-searcher explain and
 * count. Both build one weight for the searcher, then hand it single segments: explain the one the
 * address names, count each in turn. An error from any segment ends the work, so no partial total
 * is returned.
 */
#include "skarvel/src/query/query.h"

#include <fmt/format.h>

#include "skarvel/src/postings/inverted_index_reader.h"

namespace skarvel {

Result<uint64_t> sum_total_num_tokens(const SearcherView& searcher, Field field) {
  uint64_t total = 0;
  for (size_t ord = 0; ord < searcher.num_segments(); ++ord) {
    SKARVEL_ASSIGN_OR_RETURN(auto index, segment_source(searcher.segment(ord)).inverted_index(field));
    total += index->total_num_tokens();
  }
  return total;
}

uint64_t sum_total_num_docs(const SearcherView& searcher) {
  uint64_t total = 0;
  for (size_t ord = 0; ord < searcher.num_segments(); ++ord) total += searcher.segment(ord).max_doc();
  return total;
}

Result<uint64_t> sum_doc_freq(const SearcherView& searcher, const Term& term) {
  uint64_t total = 0;
  for (size_t ord = 0; ord < searcher.num_segments(); ++ord) {
    const SegmentView& segment = searcher.segment(ord);
    SKARVEL_ASSIGN_OR_RETURN(auto index, segment_source(segment).inverted_index(term.field()));
    SKARVEL_ASSIGN_OR_RETURN(auto info, index->get_term_info(term.value_bytes()));
    // A term missing from this segment adds nothing; other segments may still hold it.
    if (!info) continue;
    // BM25 stops the program on a frequency above the document total: a
    // damaged term info must be an error here instead.
    if (info->doc_freq > segment.max_doc()) {
      return SkarvelError::invalid_data(
          fmt::format("a term in {} documents of a segment of {}", info->doc_freq, segment.max_doc()));
    }
    total += info->doc_freq;
  }
  return total;
}

Result<Explanation> Query::explain(const SearcherView& searcher, DocAddress address) const {
  // The weight comes first: its statistics are the whole searcher's even
  // when one document is explained.
  SKARVEL_ASSIGN_OR_RETURN(auto w, weight(ScoringMode::enabled(searcher)));
  // Checked before segment() is called with the ordinal: three segments allow 0 to 2. The weight
  // is already built, so its error is reported ahead of a bad address.
  if (address.segment_ord >= searcher.num_segments()) {
    return SkarvelError::invalid_argument(fmt::format("Segment #({}) is not one of the searcher's {} segments",
                                                      address.segment_ord, searcher.num_segments()));
  }
  return w->explain(searcher.segment(address.segment_ord), address.doc_id);
}

Result<uint64_t> Query::count(const SearcherView& searcher) const {
  // Counting needs no scores, so the weight is built with scoring disabled, which lets a query
  // return a simpler one, as ConstScoreQuery does.
  SKARVEL_ASSIGN_OR_RETURN(auto w, weight(ScoringMode::disabled(searcher.schema(), &searcher)));
  uint64_t total = 0;
  for (size_t ord = 0; ord < searcher.num_segments(); ++ord) {
    SKARVEL_ASSIGN_OR_RETURN(uint32_t n, w->count(searcher.segment(ord)));
    // Segment counts are 32-bit; the 64-bit total leaves room for their sum.
    total += n;
  }
  return total;
}

}  // namespace skarvel
