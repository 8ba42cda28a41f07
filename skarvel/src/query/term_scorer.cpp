#include "skarvel/src/query/term_scorer.h"

#include <cmath>

#include "skarvel/src/query/exclusion_impl.h"
#include "skarvel/src/query/intersection_impl.h"

namespace skarvel {

Score TermScorer::block_max_score() {
  BlockSegmentPostings& block = postings_.block_postings();
  if (block.skip_reader().block_info().kind == SkipBlockInfo::Kind::Tail && block.block_loaded()) {
    Score most = 0.0f;
    for (size_t i = 0; i < block.block_len(); ++i) {
      const Score s = weight_.score(fieldnorms_.id_of_doc(block.docs()[i]), block.freqs()[i]);
      if (s > most) most = s;  // a NaN never wins
    }
    return most;
  }
  return block.block_max_score(weight_, segment_average_fieldnorm_);
}

void for_each_pruning_term(Score threshold, TermScorer& scorer, const Weight::PruningCallback& callback) {
  DocId target = scorer.doc();
  if (target == TERMINATED) return;
  for (;;) {
    const Score bound = scorer.block_max_score();
    const DocId last = scorer.last_doc_in_block();
    if (bound < threshold) {
      if (last == TERMINATED) return;
      scorer.shallow_seek(last + 1);
      target = last + 1;
      continue;
    }
    DocId d = scorer.seek(target);
    for (; d != TERMINATED; d = scorer.advance()) {
      const Score s = scorer.score();
      if (threshold < s) threshold = callback(d, s);
      if (d == last) break;
    }
    if (d == TERMINATED || last == TERMINATED) return;
    scorer.shallow_seek(last + 1);
    target = last + 1;
  }
}

// The unboxed forms over term scorers.
template class Intersection<TermScorer>;
template class Exclusion<TermScorer>;

}  // namespace skarvel
