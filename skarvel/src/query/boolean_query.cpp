/*
 * Compiles a list of tagged sub-queries into one Weight. weight() compiles each clause under the
 * same scoring mode, keeps its tag and its place in the list, and hands the result with the
 * minimum to a BooleanWeight, which does the matching. Cloning, printing and term visiting walk
 * the same list in the same order and pass the work down to each sub-query.
 */
#include "skarvel/src/query/boolean_query.h"

#include <algorithm>

#include <fmt/format.h>

#include "skarvel-common/error.h"
#include "skarvel/src/query/boolean_weight.h"
#include "skarvel/src/query/score_combiner.h"

namespace skarvel {

std::string_view occur_name(Occur occur) {
  switch (occur) {
    case Occur::Should: return "Should";
    case Occur::Must: return "Must";
    case Occur::MustNot: return "MustNot";
  }
  invariant_failed(fmt::format("an occur of value {}", static_cast<int>(occur)));
}

// The test reads the member, since the parameter has been moved from by then; this needs
// subqueries_ to stay declared before the minimum. all_of is true of an empty list, hence the
// separate empty check.
BooleanQuery::BooleanQuery(std::vector<QueryClause> subqueries)
    : subqueries_(std::move(subqueries)),
      minimum_number_should_match_(
          !subqueries_.empty() && std::all_of(subqueries_.begin(), subqueries_.end(),
                                              [](const QueryClause& c) { return c.first == Occur::Should; })
              ? 1
              : 0) {}

std::unique_ptr<Query> BooleanQuery::box_clone() const {
  std::vector<QueryClause> copies;
  copies.reserve(subqueries_.size());
  for (const auto& [occur, query] : subqueries_) copies.emplace_back(occur, query->box_clone());
  // The minimum is passed on, not worked out again: two Should clauses with a minimum of 2 would
  // otherwise clone to a minimum of 1.
  return std::make_unique<BooleanQuery>(std::move(copies), minimum_number_should_match_);
}

std::string BooleanQuery::debug() const {
  std::string clauses;
  for (const auto& [occur, query] : subqueries_) {
    if (!clauses.empty()) clauses += ", ";
    clauses += fmt::format("({}, {})", occur_name(occur), query->debug());
  }
  return fmt::format("BooleanQuery {{ subqueries: [{}], minimum_number_should_match: {} }}", clauses,
                     minimum_number_should_match_);
}

Result<std::unique_ptr<Weight>> BooleanQuery::weight(const ScoringMode& mode) const {
  std::vector<WeightClause> clauses;
  clauses.reserve(subqueries_.size());
  for (const auto& [occur, query] : subqueries_) {
    SKARVEL_ASSIGN_OR_RETURN(auto w, query->weight(mode));
    clauses.emplace_back(occur, std::move(w));
  }
  // SumCombiner is used even with scores off; the last argument then makes scorer() choose the
  // combiner that only matches.
  return std::unique_ptr<Weight>(std::make_unique<BooleanWeight<SumCombiner>>(
      std::move(clauses), minimum_number_should_match_, mode.is_enabled()));
}

void BooleanQuery::query_terms(const TermVisitor& visitor) const {
  for (const auto& clause : subqueries_) clause.second->query_terms(visitor);
}

}  // namespace skarvel
