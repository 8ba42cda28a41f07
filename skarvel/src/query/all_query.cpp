/*
 * Matches every document of a segment with a constant score, through a weight that keeps no state.
 */
#include <skarvel/all_query.h>

#include "skarvel/src/query/all_scorer.h"
#include "skarvel/src/query/const_scorer.h"
#include "skarvel/src/query/query.h"

namespace skarvel {
namespace {

class AllWeight final : public Weight {
 public:
  Result<std::unique_ptr<Scorer>> scorer(const SegmentView& reader, Score boost) const override {
    AllScorer all(reader.max_doc());
    // AllScorer already scores 1.0, so the wrapper is needed only for another boost; leaving it
    // off keeps the type visible to code that looks for it.
    if (boost == 1.0f) return std::unique_ptr<Scorer>(std::make_unique<AllScorer>(all));
    return std::unique_ptr<Scorer>(std::make_unique<ConstScorer<AllScorer>>(all, boost));
  }
  Result<Explanation> explain(const SegmentView& reader, DocId doc) const override {
    // Only the id range is tested, so a deleted document is explained as a match.
    if (doc >= reader.max_doc()) return document_does_not_match(doc);
    return Explanation("AllQuery", 1.0f);
  }
  // Every live document: no walk.
  Result<uint32_t> count(const SegmentView& reader) const override { return reader.num_docs(); }
};

}  // namespace

Result<std::unique_ptr<Weight>> AllQuery::weight(const ScoringMode&) const {
  return std::unique_ptr<Weight>(std::make_unique<AllWeight>());
}

}  // namespace skarvel
