// One term's postings on one segment scored with BM25: each document's score
// is tf / (norm[fieldnorm id] + tf) x weight, read from the weight's norm
// table. The boolean assembly recognises it by type.
#pragma once

#include <cstdint>
#include <optional>

#include "skarvel/src/docset/bm25.h"
#include "skarvel/src/docset/explanation.h"
#include "skarvel/src/fieldnorm/fieldnorm.h"
#include "skarvel/src/postings/segment_postings.h"
#include "skarvel/src/query/exclusion.h"
#include "skarvel/src/query/intersection.h"
#include "skarvel/src/query/weight.h"

namespace skarvel {

class TermScorer final : public Scorer {
 public:
  // `weight` already carries the boost. segment_average_fieldnorm is the
  // field's average length in this segment, under which its writer chose
  // the block-max pairs the pruned walk reads.
  TermScorer(SegmentPostings postings, FieldNormReader fieldnorms, Bm25Weight weight,
             float segment_average_fieldnorm)
      : postings_(std::move(postings)),
        fieldnorms_(std::move(fieldnorms)),
        weight_(std::move(weight)),
        segment_average_fieldnorm_(segment_average_fieldnorm) {}

  DocId advance() override { return postings_.advance(); }
  DocId seek(DocId target) override { return postings_.seek(target); }
  SeekDangerResult seek_danger(DocId target) override { return postings_.seek_danger(target); }
  size_t fill_buffer(DocBuffer buffer) override { return postings_.fill_buffer(buffer); }
  DocId doc() const override { return postings_.doc(); }
  uint32_t size_hint() const override { return postings_.size_hint(); }
  uint64_t cost() const override { return postings_.cost(); }
  uint32_t count(const AliveBitSet& alive) override { return postings_.count(alive); }
  uint32_t count_including_deleted() override { return postings_.count_including_deleted(); }
  Result<void> status() const override { return postings_.status(); }
  // REQUIRES: doc() != TERMINATED.
  Score score() override { return weight_.score(fieldnorm_id(), postings_.term_freq()); }

  uint32_t term_freq() const { return postings_.term_freq(); }
  uint8_t fieldnorm_id() const { return fieldnorms_.id_of_doc(doc()); }
  // The BM25 explanation of the current document, under the unboosted weight.
  Explanation explain() const { return weight_.explain(fieldnorm_id(), term_freq()); }

  // An upper bound of the score of every document of the block the skip
  // data stands on; a loaded tail gives its largest score (0 when empty).
  Score block_max_score();
  // The last document of that block; TERMINATED for the tail.
  DocId last_doc_in_block() const { return postings_.block_postings().skip_reader().last_doc_in_block(); }
  // Moves the skip data to the block that may hold target, decoding nothing.
  void shallow_seek(DocId target) { postings_.block_postings().shallow_seek(target); }
  // Whether the postings are read with their term frequencies (only then
  // may the scorer join a term union).
  bool decodes_freqs() const { return postings_.block_postings().freq_handling() == FreqHandling::Decode; }

  const Bm25Weight& bm25() const { return weight_; }
  SegmentPostings& postings() { return postings_; }

 private:
  SegmentPostings postings_;
  FieldNormReader fieldnorms_;
  Bm25Weight weight_;
  float segment_average_fieldnorm_;
  // The decoded tail's largest score, once computed: the tail is the last
  // block, so it stays current until the postings end.
  std::optional<Score> tail_max_;
};

// The intersection whose two cheapest members are term scorers, held unboxed,
// and the exclusion of one term scorer, probed through its own seek.
using IntersectionTerms = Intersection<TermScorer>;
using ExcludeTerm = Exclusion<TermScorer>;

// Calls back the documents scoring strictly above the threshold, which the
// callback raises; a block whose bound is below the threshold is passed on
// its skip entry alone. A bound equal to the threshold is still walked.
void for_each_pruning_term(Score threshold, TermScorer& scorer, const Weight::PruningCallback& callback);

// The same for the intersection of two term scorers: a stretch where both
// blocks' bounds together cannot beat the threshold is passed on the skip
// data alone. With further members every common document is scored.
// Consumes the intersection's position.
void for_each_pruning_terms(Score threshold, IntersectionTerms& both, const Weight::PruningCallback& callback);

}  // namespace skarvel
