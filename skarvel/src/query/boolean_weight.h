// A boolean query compiled for one searcher: per segment it builds every
// clause's scorer, drops those that match everything or nothing (keeping
// what they imply), and assembles the rest from an intersection, a union of
// the should clauses (a plain list of term scorers kept apart for
// block-WAND, or a buffered union), a minimum-match union, a
// required-optional scorer and an exclusion.
//
// Combiner (SumCombiner or NoOpCombiner, score_combiner.h) is how the
// unions and the required-optional scorer add up their members' scores:
// boolean queries sum them; the term-set query only matches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "skarvel/src/query/boolean_query.h"
#include "skarvel/src/query/score_combiner.h"
#include "skarvel/src/query/scorer_union.h"
#include "skarvel/src/query/weight.h"

namespace skarvel {

using WeightClause = std::pair<Occur, std::unique_ptr<Weight>>;

template <typename Combiner>
class BooleanWeight final : public Weight {
 public:
  BooleanWeight(std::vector<WeightClause> clauses, uint64_t minimum_number_should_match, bool scoring_enabled)
      : clauses_(std::move(clauses)),
        minimum_number_should_match_(minimum_number_should_match),
        scoring_enabled_(scoring_enabled) {}

  // No clause, or a lone MustNot clause, matches nothing; a lone clause
  // otherwise is its own scorer, unless the minimum is more than it can
  // meet (above 1 for a Should clause, above 0 for a Must clause), when
  // nothing matches. The boost reaches every clause's scorer unchanged.
  Result<std::unique_ptr<Scorer>> scorer(const SegmentView& reader, Score boost) const override;
  // "BooleanClause. sum of ..." with the score, detailed by the explanation
  // of every non-MustNot clause that matches; "BooleanQuery with no scoring"
  // 1.0 with scores off.
  Result<Explanation> explain(const SegmentView& reader, DocId doc) const override;
  // These three run the assembly without scorer()'s lone-clause shortcut.
  Result<void> for_each(const SegmentView& reader, const ScoredCallback& callback) const override;
  // With the combiner that only matches, whatever the weight's own.
  Result<void> for_each_no_score(const SegmentView& reader, const BlockCallback& callback) const override;
  // A union of term scorers goes to block-WAND.
  Result<void> for_each_pruning(Score threshold, const SegmentView& reader,
                                const PruningCallback& callback) const override;

  const std::vector<WeightClause>& clauses() const { return clauses_; }
  uint64_t minimum_number_should_match() const { return minimum_number_should_match_; }
  bool scoring_enabled() const { return scoring_enabled_; }

 private:
  // The assembly on one segment, its unions and required-optional scorer
  // combining with C.
  template <typename C>
  Result<SpecializedScorer> complex_scorer(const SegmentView& reader, Score boost) const;

  // Constant after construction.
  std::vector<WeightClause> clauses_;
  uint64_t minimum_number_should_match_;
  bool scoring_enabled_;
};

extern template class BooleanWeight<SumCombiner>;
extern template class BooleanWeight<NoOpCombiner>;

// The counts remove_all_and_empty_scorers took out.
struct RemovedScorers {
  size_t all = 0;    // AllScorers
  size_t empty = 0;  // EmptyScorers
};

// Takes every AllScorer and EmptyScorer out of the list; the others keep
// their order.
RemovedScorers remove_all_and_empty_scorers(std::vector<std::unique_ptr<Scorer>>& scorers);

// The intersection of the must scorers (a lone one is itself); with none, an
// AllScorer over the segment when all-docs scorers were removed, else
// null: removed all-docs scorers add nothing to an intersection's score.
std::unique_ptr<Scorer> effective_must_scorer(std::vector<std::unique_ptr<Scorer>> must, size_t removed_all,
                                              uint32_t max_doc, uint32_t num_docs);

}  // namespace skarvel
