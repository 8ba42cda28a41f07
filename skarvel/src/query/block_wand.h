// The pruned walk of a union of term scorers: documents whose summed BM25
// score beats a threshold that rises as the caller accepts documents,
// choosing pivots from each term's maximum score and skipping whole postings
// blocks whose block-max bounds cannot reach the threshold.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "skarvel-common/error.h"
#include "skarvel/src/docset/docset.h"
#include "skarvel/src/query/weight.h"

namespace skarvel {

// What one walk did, for benchmarks that weigh it against exhaustive scoring.
struct BlockWandStats {
  uint64_t scored = 0;  // documents whose full score was computed
};

// Calls back, in increasing doc order, every document of the union scoring
// strictly above the threshold in force, which the callback's result
// replaces. Consumes the scorers. REQUIRES: each scorer is a TermScorer that
// reads term frequencies, standing on its first document. Errors: the first
// member's status() when its postings ended on damage. `stats`, when given,
// is added to.
Result<void> block_wand(std::vector<std::unique_ptr<Scorer>> term_scorers, Score threshold,
                        const Weight::PruningCallback& callback, BlockWandStats* stats = nullptr);

}  // namespace skarvel
