#include "skarvel/src/query/term_scorer.h"

#include <algorithm>
#include <cmath>

#include "skarvel/src/query/exclusion_impl.h"
#include "skarvel/src/query/intersection_impl.h"

namespace skarvel {

Score TermScorer::block_max_score() {
  BlockSegmentPostings& block = postings_.block_postings();
  if (block.skip_reader().block_info().kind == SkipBlockInfo::Kind::Tail && block.block_loaded()) {
    if (tail_max_) return *tail_max_;
    Score most = 0.0f;
    for (size_t i = 0; i < block.block_len(); ++i) {
      const Score s = weight_.score(fieldnorms_.id_of_doc(block.docs()[i]), block.freqs()[i]);
      if (s > most) most = s;  // a NaN never wins
    }
    tail_max_ = most;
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

void for_each_pruning_terms(Score threshold, IntersectionTerms& both, const Weight::PruningCallback& callback) {
  if (both.has_others()) return for_each_pruning_scorer(threshold, both, callback);
  TermScorer& left = both.left_member();
  TermScorer& right = both.right_member();
  // The common documents at or after target lie at or after both members'
  // documents; every stretch ends at the nearer of their blocks' ends.
  DocId target = both.doc();
  while (target != TERMINATED) {
    left.shallow_seek(target);
    right.shallow_seek(target);
    const DocId end = std::min(left.last_doc_in_block(), right.last_doc_in_block());
    // Summed as the intersection sums its scores: a bound no greater than
    // the threshold rules out every document up to end.
    const Score bound = left.block_max_score() + right.block_max_score();
    if (!(bound > threshold)) {
      if (end == TERMINATED) return;
      target = end + 1;
      continue;
    }
    DocId d = left.seek(target);
    while (d <= end && d != TERMINATED) {
      const SeekDangerResult r = right.seek_danger(d);
      if (!r.found) {
        d = r.doc <= end ? left.seek(r.doc) : r.doc;
        continue;
      }
      const Score s = left.score() + right.score();
      if (s > threshold) {
        threshold = callback(d, s);
        if (!(bound > threshold)) {
          d = end == TERMINATED ? TERMINATED : end + 1;
          break;
        }
      }
      d = left.advance();
    }
    // Past end, d bounds the next common document from below.
    target = d;
  }
}

// The unboxed forms over term scorers.
template class Intersection<TermScorer>;
template class Exclusion<TermScorer>;

}  // namespace skarvel
