// How the clause scorers add up the scores of the members on a document.
// SumCombiner sums them; NoOpCombiner keeps nothing and scores 1.0, for
// weights that match without scoring.
#pragma once

#include "skarvel/src/docset/docset.h"

namespace skarvel {

class SumCombiner {
 public:
  void clear() { total_ = 0.0f; }
  // REQUIRES: the scorer stands on the document being combined.
  void update(Scorer& scorer) { total_ += scorer.score(); }
  Score score() const { return total_; }

 private:
  Score total_ = 0.0f;
};

class NoOpCombiner {
 public:
  void clear() {}
  void update(Scorer&) {}
  Score score() const { return 1.0f; }
};

// The factory a boolean weight keeps: it owns nothing, and every call makes a
// fresh combiner, so threads building scorers may share it freely.
template <typename Combiner>
struct CombinerFactory {
  Combiner operator()() const { return Combiner{}; }
};
using SumCombinerFactory = CombinerFactory<SumCombiner>;
using NoOpCombinerFactory = CombinerFactory<NoOpCombiner>;

}  // namespace skarvel
