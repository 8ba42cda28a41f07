// How a boolean weight unites its should clauses. The union over windows of
// documents (the buffered union) is the boolean query's own: it reaches
// these builders through a UnionFactory.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "skarvel/src/docset/docset.h"

namespace skarvel {

// Makes the buffered unions, each scoring with the factory's own combiner.
class UnionFactory {
 public:
  virtual ~UnionFactory() = default;
  // Members stand below TERMINATED, but for those that ended on damage,
  // whose error the union's status() must report. The union stands on its
  // first document; num_docs is the segment's live count, for its size hint.
  virtual std::unique_ptr<Scorer> buffered_union(std::vector<std::unique_ptr<Scorer>> members,
                                                 uint32_t num_docs) const = 0;
};

// What uniting should clauses gives before it is boxed: a list of term
// scorers that all read frequencies, kept apart so that pruned iteration can
// skip their blocks, or one scorer.
struct SpecializedScorer {
  std::vector<std::unique_ptr<Scorer>> term_union;  // each a TermScorer
  std::unique_ptr<Scorer> other;

  bool is_term_union() const { return other == nullptr; }
  // A term union becomes a buffered union; one scorer is returned as it is.
  std::unique_ptr<Scorer> into_boxed(const UnionFactory& unions, uint32_t num_docs) &&;
  // With scores off: every document of the segment matches when the should
  // clauses held an all-docs scorer, and the union is dropped.
  SpecializedScorer move_into(size_t num_all_docs, uint32_t max_doc) &&;
};

// REQUIRES: scorers is not empty (the program stops otherwise). One scorer
// comes back itself; otherwise the members still below TERMINATED, united.
SpecializedScorer scorer_union(std::vector<std::unique_ptr<Scorer>> scorers, const UnionFactory& unions,
                               uint32_t num_docs);

// Completes a should union that had all-docs clauses (num_all_docs of them)
// when there are no must clauses: with scores on, the union beside an
// all-docs scorer, so every document matches and the union still scores;
// with scores off, the all-docs scorer alone; without such clauses, the
// union unchanged.
SpecializedScorer scorer_union_no_score(SpecializedScorer should, size_t num_all_docs, uint32_t max_doc,
                                        bool scoring_enabled, const UnionFactory& unions, uint32_t num_docs);

}  // namespace skarvel
