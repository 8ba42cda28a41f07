/*
 * Unites should clauses either as a plain list of term scorers or as one boxed scorer, the choice
 * being carried by SpecializedScorer. scorer_union makes that choice, and the other functions fold
 * in all-docs clauses or box the result. Scorers are moved at each step, so a SpecializedScorer
 * that has been converted must not be used again.
 */
#include "skarvel/src/query/scorer_union.h"

#include <algorithm>
#include <utility>

#include "skarvel-common/error.h"
#include "skarvel/src/query/all_scorer.h"
#include "skarvel/src/query/term_scorer.h"

namespace skarvel {

namespace {

SpecializedScorer one(std::unique_ptr<Scorer> scorer) {
  SpecializedScorer s;
  s.other = std::move(scorer);
  return s;
}

// Exhausted members would only cost the union a test per window; one that
// ended on damage stays, so that the union reports it.
void drop_exhausted(std::vector<std::unique_ptr<Scorer>>& scorers) {
  std::erase_if(scorers, [](const auto& s) { return s->doc() == TERMINATED && s->status().ok(); });
}

}  // namespace

std::unique_ptr<Scorer> SpecializedScorer::into_boxed(const UnionFactory& unions, uint32_t num_docs) && {
  // A null other is what marks a term union, so a result built with one() is handed back here
  // untouched.
  if (!is_term_union()) return std::move(other);
  return unions.buffered_union(std::move(term_union), num_docs);
}

SpecializedScorer SpecializedScorer::move_into(size_t num_all_docs, uint32_t max_doc) && {
  if (num_all_docs > 0) return one(std::make_unique<AllScorer>(max_doc));
  return std::move(*this);
}

SpecializedScorer scorer_union(std::vector<std::unique_ptr<Scorer>> scorers, const UnionFactory& unions,
                               uint32_t num_docs) {
  SKARVEL_CHECK(!scorers.empty(), "assertion failed: !scorers.is_empty()");
  // This comes before the type test and the drop, so a lone scorer, even a TermScorer or an
  // exhausted one, travels in other and never as a term union.
  if (scorers.size() == 1) return one(std::move(scorers.front()));
  const bool all_terms = std::all_of(scorers.begin(), scorers.end(),
                                     [](const auto& s) { return dynamic_cast<TermScorer*>(s.get()) != nullptr; });
  drop_exhausted(scorers);
  // Term scorers that all read frequencies stay a list, for pruned walks
  // that skip their blocks.
  if (all_terms && std::all_of(scorers.begin(), scorers.end(), [](const auto& s) {
        // The unchecked cast relies on all_terms being tested first; dropping members cannot make
        // it untrue. Three term scorers with one exhausted leave a list of two.
        return static_cast<TermScorer*>(s.get())->decodes_freqs();
      })) {
    SpecializedScorer s;
    s.term_union = std::move(scorers);
    return s;
  }
  return one(unions.buffered_union(std::move(scorers), num_docs));
}

SpecializedScorer scorer_union_no_score(SpecializedScorer should, size_t num_all_docs, uint32_t max_doc,
                                        bool scoring_enabled, const UnionFactory& unions, uint32_t num_docs) {
  if (num_all_docs == 0) return should;
  if (!scoring_enabled) return one(std::make_unique<AllScorer>(max_doc));
  std::vector<std::unique_ptr<Scorer>> members;
  members.push_back(std::move(should).into_boxed(unions, num_docs));
  members.push_back(std::make_unique<AllScorer>(max_doc));
  drop_exhausted(members);
  return one(unions.buffered_union(std::move(members), num_docs));
}

}  // namespace skarvel
