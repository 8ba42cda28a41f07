/*
 * Drives a scorer through one segment on behalf of the Weight defaults and of subclasses that
 * build their own scorer. The loops start at scorer.doc(), so they expect a freshly made scorer
 * already standing on its first match. They report no errors themselves, which is why the callers
 * read status() once the walk is over.
 */
#include "skarvel/src/query/weight.h"

#include <array>

#include <fmt/format.h>

namespace skarvel {

SkarvelError document_does_not_match(DocId doc) {
  return SkarvelError::invalid_argument(fmt::format("Document #({}) does not match", doc));
}

bool seek_to_explain(Scorer& scorer, DocId doc) {
  // The tests run left to right, so seek is not called for a target behind the scorer. At 7,
  // asking for 5 fails at once; asking for 8 when the next match is 9 fails because seek returns
  // 9.
  return doc < TERMINATED && scorer.doc() <= doc && scorer.seek(doc) == doc;
}

void for_each_scorer(Scorer& scorer, const Weight::ScoredCallback& callback) {
  for (DocId d = scorer.doc(); d != TERMINATED; d = scorer.advance()) callback(d, scorer.score());
}

void for_each_no_score_scorer(DocSet& docset, const Weight::BlockCallback& callback) {
  std::array<DocId, COLLECT_BLOCK_BUFFER_LEN> buffer;
  for (;;) {
    const size_t n = docset.fill_buffer(DocBuffer(buffer));
    callback(std::span<const DocId>(buffer.data(), n));
    // A short block marks the end. 128 matches give blocks of 64, 64 and 0, so callbacks must
    // accept an empty span.
    if (n < COLLECT_BLOCK_BUFFER_LEN) return;
  }
}

void for_each_pruning_scorer(Score threshold, Scorer& scorer, const Weight::PruningCallback& callback) {
  for (DocId d = scorer.doc(); d != TERMINATED; d = scorer.advance()) {
    const Score s = scorer.score();
    // Ties are dropped: at threshold 2.0 a score of 2.0 is skipped, while 2.5 reaches the
    // callback, whose return value applies from the next document on.
    if (s > threshold) threshold = callback(d, s);
  }
}

Result<uint32_t> Weight::count(const SegmentView& reader) const {
  SKARVEL_ASSIGN_OR_RETURN(auto s, scorer(reader, 1.0f));
  const AliveBitSet* alive = reader.alive_bitset();
  const uint32_t n = alive != nullptr ? s->count(*alive) : s->count_including_deleted();
  // Damage can end the count early, so the number is given out only after the status has been
  // checked.
  SKARVEL_TRY(s->status());
  return n;
}

Result<void> Weight::for_each(const SegmentView& reader, const ScoredCallback& callback) const {
  SKARVEL_ASSIGN_OR_RETURN(auto s, scorer(reader, 1.0f));
  for_each_scorer(*s, callback);
  return s->status();
}

Result<void> Weight::for_each_no_score(const SegmentView& reader, const BlockCallback& callback) const {
  SKARVEL_ASSIGN_OR_RETURN(auto s, scorer(reader, 1.0f));
  for_each_no_score_scorer(*s, callback);
  return s->status();
}

Result<void> Weight::for_each_pruning(Score threshold, const SegmentView& reader,
                                      const PruningCallback& callback) const {
  SKARVEL_ASSIGN_OR_RETURN(auto s, scorer(reader, 1.0f));
  for_each_pruning_scorer(threshold, *s, callback);
  return s->status();
}

}  // namespace skarvel
