// A term query compiled for one searcher: the term, its BM25 weight, whether
// scores are wanted and what of the postings to read.
#pragma once

#include <memory>

#include "skarvel/src/docset/bm25.h"
#include "skarvel/src/query/weight.h"
#include "skarvel/src/schema/term.h"

namespace skarvel {

class TermWeight final : public Weight {
 public:
  TermWeight(Term term, Bm25Weight bm25, bool scoring_enabled, RecordOption record_option)
      : term_(std::move(term)), bm25_(std::move(bm25)), scoring_enabled_(scoring_enabled), record_option_(record_option) {}

  // The term's scorer on the segment: a TermScorer; an EmptyScorer when the
  // segment lacks the term; an AllScorer when scores are off and every
  // document holds it (no postings are read then).
  Result<std::unique_ptr<Scorer>> build_scorer(const SegmentView& reader, Score boost) const;

  Result<std::unique_ptr<Scorer>> scorer(const SegmentView& reader, Score boost) const override {
    return build_scorer(reader, boost);
  }
  Result<Explanation> explain(const SegmentView& reader, DocId doc) const override;
  // Without deletions: the term's doc_freq, read from the dictionary alone.
  Result<uint32_t> count(const SegmentView& reader) const override;
  Result<void> for_each_no_score(const SegmentView& reader, const BlockCallback& callback) const override;
  // InvalidArgument when scores are off and an AllScorer was chosen.
  Result<void> for_each_pruning(Score threshold, const SegmentView& reader,
                                const PruningCallback& callback) const override;

  const Term& term() const { return term_; }
  const Bm25Weight& bm25() const { return bm25_; }

 private:
  Term term_;
  Bm25Weight bm25_;
  bool scoring_enabled_;
  RecordOption record_option_;
};

}  // namespace skarvel
