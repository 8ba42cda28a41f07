/*
 * Answers a one-term query on a single segment. build_scorer looks the term up in the field's
 * inverted index and chooses one of three scorer types from what it finds. The methods that walk
 * or explain build that scorer with boost 1.0 and then branch on its concrete type by
 * dynamic_cast, so a further scorer type in build_scorer has to be weighed in each of them.
 * Counting bypasses scorers while the segment has no deletions.
 */
#include "skarvel/src/query/term_weight.h"

#include "skarvel/src/postings/inverted_index_reader.h"
#include "skarvel/src/query/all_scorer.h"
#include "skarvel/src/query/empty_scorer.h"
#include "skarvel/src/query/term_scorer.h"

namespace skarvel {

Result<std::unique_ptr<Scorer>> TermWeight::build_scorer(const SegmentView& reader, Score boost) const {
  const SegmentSource& source = segment_source(reader);
  SKARVEL_ASSIGN_OR_RETURN(auto index, source.inverted_index(term_.field()));
  SKARVEL_ASSIGN_OR_RETURN(auto info, index->get_term_info(term_.value_bytes()));
  if (!info) return std::unique_ptr<Scorer>(std::make_unique<EmptyScorer>());
  // With max_doc 5 and doc_freq 5 the postings could only repeat 0 to 4, so they stay unread. With
  // scoring on they are still needed, since the score depends on them.
  if (!scoring_enabled_ && info->doc_freq == reader.max_doc()) {
    return std::unique_ptr<Scorer>(std::make_unique<AllScorer>(reader.max_doc()));
  }
  SKARVEL_ASSIGN_OR_RETURN(auto postings, index->read_postings_from_terminfo(*info, record_option_));
  std::optional<FieldNormReader> norms;
  if (scoring_enabled_ && source.fieldnorm_readers() != nullptr) {
    SKARVEL_ASSIGN_OR_RETURN(norms, source.fieldnorm_readers()->field_reader(term_.field()));
  }
  // TermScorer takes a norm reader by value, so a uniform one stands in when scoring is off or no
  // norms were found.
  if (!norms) norms = FieldNormReader::uniform(reader.max_doc(), 1);
  return std::unique_ptr<Scorer>(std::make_unique<TermScorer>(std::move(postings), std::move(*norms),
                                                              bm25_.boost_by(boost),
                                                              index->segment_average_fieldnorm()));
}

Result<Explanation> TermWeight::explain(const SegmentView& reader, DocId doc) const {
  SKARVEL_ASSIGN_OR_RETURN(auto scorer, build_scorer(reader, 1.0f));
  // Also refuses TERMINATED, which a plain seek would "reach" and then read
  // the norm and frequency of past the postings.
  if (!seek_to_explain(*scorer, doc)) return document_does_not_match(doc);
  // An AllScorer carries no term statistics, so the explanation is a constant and omits the term.
  if (dynamic_cast<AllScorer*>(scorer.get()) != nullptr) return Explanation("AllQuery", 1.0f);
  auto* term = dynamic_cast<TermScorer*>(scorer.get());
  if (term == nullptr) return document_does_not_match(doc);
  Explanation e = term->explain();
  e.add_context("Term=" + term_.debug());
  return e;
}

Result<uint32_t> TermWeight::count(const SegmentView& reader) const {
  // doc_freq still includes deleted documents, so a segment with an alive bitset has to be walked.
  if (reader.alive_bitset() != nullptr) return Weight::count(reader);
  SKARVEL_ASSIGN_OR_RETURN(auto index, segment_source(reader).inverted_index(term_.field()));
  SKARVEL_ASSIGN_OR_RETURN(auto info, index->get_term_info(term_.value_bytes()));
  return info ? info->doc_freq : 0u;
}

Result<void> TermWeight::for_each_no_score(const SegmentView& reader, const BlockCallback& callback) const {
  SKARVEL_ASSIGN_OR_RETURN(auto scorer, build_scorer(reader, 1.0f));
  // The block loop calls back even for zero documents; leaving here spares the callback an empty
  // block when the term is absent.
  if (dynamic_cast<EmptyScorer*>(scorer.get()) != nullptr) return {};
  for_each_no_score_scorer(*scorer, callback);
  return scorer->status();
}

Result<void> TermWeight::for_each_pruning(Score threshold, const SegmentView& reader,
                                          const PruningCallback& callback) const {
  SKARVEL_ASSIGN_OR_RETURN(auto scorer, build_scorer(reader, 1.0f));
  if (dynamic_cast<AllScorer*>(scorer.get()) != nullptr) {
    return SkarvelError::invalid_argument("for each pruning should only be called if scoring is enabled");
  }
  auto* term = dynamic_cast<TermScorer*>(scorer.get());
  // What is left is the EmptyScorer: no match is a normal outcome, not an error.
  if (term == nullptr) return {};
  for_each_pruning_term(threshold, *term, callback);
  return term->status();
}

}  // namespace skarvel
