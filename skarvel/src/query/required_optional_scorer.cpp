/*
 * Scores on demand the document the required scorer stands on, keeping the result until that
 * scorer is next moved.
 */
#include "skarvel/src/query/required_optional_scorer.h"

#include "skarvel/src/query/score_combiner.h"

namespace skarvel {

template <typename Combiner>
Score RequiredOptionalScorer<Combiner>::score() {
  if (cache_) return *cache_;
  Combiner combiner;
  combiner.update(*required_);
  const DocId d = required_->doc();
  // The guard keeps seek from being asked to go back: standing on 9 with d = 7, the optional
  // scorer adds nothing.
  if (optional_->doc() <= d && optional_->seek(d) == d) combiner.update(*optional_);
  cache_ = combiner.score();
  return *cache_;
}

template <typename Combiner>
Result<void> RequiredOptionalScorer<Combiner>::status() const {
  SKARVEL_TRY(required_->status());
  return optional_->status();
}

template class RequiredOptionalScorer<SumCombiner>;
template class RequiredOptionalScorer<NoOpCombiner>;

}  // namespace skarvel
