/*
 * Assembles an intersection from separate scorers and estimates how many documents it holds.
 * Members are sorted by cost and moved to their first common document, then the types of the two
 * cheapest decide whether they are held by value or stay boxed.
 */
#include "skarvel/src/query/intersection.h"

#include <algorithm>
#include <cmath>

#include "skarvel/src/query/empty_scorer.h"
#include "skarvel/src/query/intersection_impl.h"
#include "skarvel/src/query/term_scorer.h"

namespace skarvel {

uint32_t intersection_size_hint(const std::vector<uint32_t>& sizes, uint32_t num_docs) {
  if (num_docs == 0 || sizes.empty()) return 0;
  double estimate = sizes[0];
  double smallest = sizes[0];
  double factor = 1.3;
  for (size_t i = 1; i < sizes.size(); ++i) {
    const double s = sizes[i];
    // Lowered before use, so the second member gets about 1.2, the third 1.1 and later ones 1.0.
    // Sizes 100 and 500 among 1000 documents give 100 x 0.5 x 1.2 = 60.
    factor = std::max(factor - 0.1, 1.0);
    estimate *= (s / num_docs) * factor;
    smallest = std::min(smallest, s);
  }
  // The factor can push the estimate past the smallest member: sizes 100 and 1000 among 1000 give
  // 120, cut to 100. The clamp keeps the cast within uint32_t.
  const double result = std::clamp(std::min(std::round(estimate), smallest), 0.0, 4294967295.0);
  return static_cast<uint32_t>(result);
}

std::unique_ptr<Scorer> intersect_scorers(std::vector<std::unique_ptr<Scorer>> scorers, uint32_t num_docs) {
  if (scorers.empty()) return std::make_unique<EmptyScorer>();
  if (scorers.size() == 1) return std::move(scorers.front());
  std::stable_sort(scorers.begin(), scorers.end(),
                   [](const auto& a, const auto& b) { return a->cost() < b->cost(); });
  // Meets the constructor's precondition that the members stand on one common document.
  const DocId first = intersection_detail::first_common_doc(
      scorers.size(), [&](size_t i) -> Scorer& { return *scorers[i]; });
  // A member that ended on damage keeps the intersection, which reports it.
  const bool damaged = std::any_of(scorers.begin(), scorers.end(), [](const auto& s) { return !s->status().ok(); });
  if (first == TERMINATED && !damaged) return std::make_unique<EmptyScorer>();
  auto left = std::move(scorers[0]);
  auto right = std::move(scorers[1]);
  scorers.erase(scorers.begin(), scorers.begin() + 2);
  auto* left_term = dynamic_cast<TermScorer*>(left.get());
  auto* right_term = dynamic_cast<TermScorer*>(right.get());
  if (left_term != nullptr && right_term != nullptr) {
    return std::make_unique<IntersectionTerms>(std::move(*left_term), std::move(*right_term), std::move(scorers),
                                               num_docs);
  }
  return std::make_unique<BoxedIntersection>(std::move(left), std::move(right), std::move(scorers), num_docs);
}

template class Intersection<std::unique_ptr<Scorer>>;

}  // namespace skarvel
