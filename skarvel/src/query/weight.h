// A Weight is a query compiled for one searcher: per segment it makes a
// Scorer, and it runs the scorer through the entry points collectors call.
#pragma once

#include <functional>
#include <memory>
#include <span>

#include "skarvel-common/error.h"
#include "skarvel/src/docset/docset.h"
#include "skarvel/src/docset/explanation.h"
#include "skarvel/src/query/segment_view.h"

namespace skarvel {

// The answer for a document a weight's scorer does not reach.
SkarvelError document_does_not_match(DocId doc);
// Whether a fresh scorer reaches doc, for an explanation: seeks it there,
// never backwards (a scorer already past doc does not hold it).
bool seek_to_explain(Scorer& scorer, DocId doc);

class Weight {
 public:
  using ScoredCallback = std::function<void(DocId, Score)>;
  using BlockCallback = std::function<void(std::span<const DocId>)>;
  // Takes a document scoring above the threshold, returns the new threshold.
  using PruningCallback = std::function<Score(DocId, Score)>;

  virtual ~Weight() = default;

  // The weight's scorer on one segment; the boost multiplies every score.
  virtual Result<std::unique_ptr<Scorer>> scorer(const SegmentView& reader, Score boost) const = 0;
  // Why doc scores what it does; document_does_not_match(doc) when the
  // weight's scorer does not reach it.
  virtual Result<Explanation> explain(const SegmentView& reader, DocId doc) const = 0;

  // The defaults below all run scorer(reader, 1.0); its error is returned
  // before any callback runs, and the scorer's status() after the walk, so a
  // walk cut short by damage is never taken for a complete answer.

  // The matching live documents (all of them when the segment has no
  // deletions).
  virtual Result<uint32_t> count(const SegmentView& reader) const;
  // Every match in doc order with its score.
  virtual Result<void> for_each(const SegmentView& reader, const ScoredCallback& callback) const;
  // Every match in doc order, in blocks of 64; the last block holds fewer
  // (none when the total is a multiple of 64).
  virtual Result<void> for_each_no_score(const SegmentView& reader, const BlockCallback& callback) const;
  // Every match scoring strictly above the threshold, which the callback
  // raises as it goes.
  virtual Result<void> for_each_pruning(Score threshold, const SegmentView& reader,
                                        const PruningCallback& callback) const;
};

// The loops behind the defaults, over a scorer a weight has made.
void for_each_scorer(Scorer& scorer, const Weight::ScoredCallback& callback);
void for_each_no_score_scorer(DocSet& docset, const Weight::BlockCallback& callback);
void for_each_pruning_scorer(Score threshold, Scorer& scorer, const Weight::PruningCallback& callback);

}  // namespace skarvel
