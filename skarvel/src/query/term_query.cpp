/*
 * Chooses how a single term is matched. A field that is fast but not indexed can answer through a
 * range on its column, an indexed field gets a TermWeight, and other cases end in a schema error.
 * Collection statistics are read only when scores are wanted.
 */
#include "skarvel/src/query/term_query.h"

#include <fmt/format.h>

#include "skarvel-common/display.h"
#include "skarvel/src/query/range_query/range_query.h"
#include "skarvel/src/query/term_weight.h"

namespace skarvel {

std::string TermQuery::debug() const { return fmt::format("TermQuery({})", term_.debug()); }

Result<std::unique_ptr<Weight>> TermQuery::weight(const ScoringMode& mode) const {
  const FieldEntry& entry = mode.schema().get_field_entry(term_.field());
  // An exact match on a fast-only field, with nothing to score, runs on its
  // column. type_code() stops on a byte that is no code.
  if (!entry.is_indexed() && entry.is_fast() && !mode.is_enabled() && term_.type_code() != TermType::Facet) {
    // Both bounds include the same term, so the range holds exactly that value. This must precede
    // the index test below, which would refuse the field.
    return RangeQuery(BoundsRange{Bound<Term>::included(term_), Bound<Term>::included(term_)}).weight(mode);
  }
  if (!entry.is_indexed()) {
    return SkarvelError::schema_error(fmt::format("Field {} is not indexed.", debug_quote(entry.name())));
  }
  if (!mode.is_enabled()) {
    // With scores off no statistics are fetched: the weight gets a constant BM25 part, and Basic
    // replaces the query's own record option.
    return std::unique_ptr<Weight>(std::make_unique<TermWeight>(
        term_, Bm25Weight::make(Explanation("<no score>", 1.0f), 1.0f), false, RecordOption::Basic));
  }
  const Bm25Statistics& statistics = *mode.statistics();
  SKARVEL_ASSIGN_OR_RETURN(const uint64_t total_num_tokens, statistics.total_num_tokens(term_.field()));
  SKARVEL_ASSIGN_OR_RETURN(const uint64_t total_num_docs, statistics.total_num_docs());
  SKARVEL_ASSIGN_OR_RETURN(const uint64_t doc_freq, statistics.doc_freq(term_));
  const float average_fieldnorm = static_cast<float>(total_num_tokens) / static_cast<float>(total_num_docs);
  return std::unique_ptr<Weight>(std::make_unique<TermWeight>(
      term_, Bm25Weight::for_one_term(doc_freq, total_num_docs, average_fieldnorm), true, record_option_));
}

}  // namespace skarvel
