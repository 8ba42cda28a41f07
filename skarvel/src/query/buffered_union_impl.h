// The buffered union's concrete types, one per member kind and combiner, so
// that a test or a caller can tell the four kinds apart by type. Built only
// through BufferedUnionFactory (buffered_union.h).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include "skarvel/src/docset/docset.h"
#include "skarvel/src/query/buffered_union.h"
#include "skarvel/src/query/score_combiner.h"
#include "skarvel/src/query/term_scorer.h"

namespace skarvel {

// Member is TermScorer (held by value, called directly) or a boxed Scorer.
template <typename Member, typename Combiner>
class BufferedUnion final : public Scorer {
 public:
  static constexpr bool kScores = std::is_same_v<Combiner, SumCombiner>;

  // Members on TERMINATED leave at once (their status is kept); the union
  // stands on its first document. num_docs serves only size_hint.
  // The size hint and the cost are the members' as built: the first window
  // consumes members, and a union whose members all fit in it would
  // otherwise estimate nothing.
  BufferedUnion(std::vector<Member> members, uint32_t num_docs);

  DocId advance() override;
  DocId seek(DocId target) override;
  SeekDangerResult seek_danger(DocId target) override;
  size_t fill_buffer(DocBuffer buffer) override;
  DocId doc() const override { return doc_; }
  uint32_t size_hint() const override { return size_hint_; }
  uint64_t cost() const override { return cost_; }
  uint32_t count(const AliveBitSet& alive) override;
  uint32_t count_including_deleted() override;
  Score score() override { return score_; }
  Result<void> status() const override;

  size_t num_members() const { return docsets_.size(); }

 private:
  static constexpr size_t kWords = HORIZON / 64;

  // N x (1 - the product of (1 - 0.8 x h / N)) over the members' hints h.
  static uint32_t estimate_size(const std::vector<Member>& members, uint32_t num_docs);

  // Collects the next window from the smallest member document; false when
  // no member is left. Scores are summed only when asked for.
  bool refill(bool with_scores);
  // Takes the next collected document of the window as the current one.
  bool next_in_window();
  void take(DocId d);
  // Removes member i, keeping its error and the others' order: a document
  // sums its members' scores in input order, as block-WAND does, so that
  // its score is the same whichever walk reaches it.
  void remove(size_t i);
  // Counts the current document as `current`, then every collected one,
  // a word at a time, through the windows still to come; uses the union up.
  template <typename CountWord>
  uint32_t drain(uint32_t current, CountWord&& count_word);
  // Clears words [from, to) and the score entries of their set bits.
  void clear_words(size_t from, size_t to);

  std::vector<Member> docsets_;
  std::unique_ptr<std::array<uint64_t, kWords>> bitsets_;
  std::unique_ptr<Score[]> scores_;  // HORIZON entries with kScores, else none
  size_t cursor_ = kWords;
  DocId offset_ = 0;
  DocId doc_ = 0;
  Score score_ = 0.0f;
  uint32_t size_hint_;
  uint64_t cost_ = 0;
  Result<void> dropped_error_;
};

using TermSumUnion = BufferedUnion<TermScorer, SumCombiner>;
using TermNoOpUnion = BufferedUnion<TermScorer, NoOpCombiner>;
using BoxedSumUnion = BufferedUnion<std::unique_ptr<Scorer>, SumCombiner>;
using BoxedNoOpUnion = BufferedUnion<std::unique_ptr<Scorer>, NoOpCombiner>;

extern template class BufferedUnion<TermScorer, SumCombiner>;
extern template class BufferedUnion<TermScorer, NoOpCombiner>;
extern template class BufferedUnion<std::unique_ptr<Scorer>, SumCombiner>;
extern template class BufferedUnion<std::unique_ptr<Scorer>, NoOpCombiner>;

}  // namespace skarvel
