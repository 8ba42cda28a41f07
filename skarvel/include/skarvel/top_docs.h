// The best documents of a query over every segment of a searcher: each
// segment keeps its best limit + offset candidates, raising the threshold of
// the weight's pruned walk as its buffer fills; the segments' lists are then
// merged best first and cut by the offset and the limit into one page.
#pragma once

#include <skarvel/docset.h>
#include <skarvel/error.h>
#include <skarvel/executor.h>
#include <skarvel/query.h>
#include <skarvel/segment_view.h>
#include <skarvel/weight.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace skarvel {

// Where the pruned walk starts: every finite score is above it.
inline constexpr Score kLowestScore = std::numeric_limits<Score>::lowest();

// A collected document with the feature it is ranked by: its score, or a
// fast-field value such as the relay's created_at.
template <typename Feature>
struct RankedDoc {
  Feature feature;
  DocAddress address;
  bool operator==(const RankedDoc&) const = default;
};
using ScoredDoc = RankedDoc<Score>;

// One segment's best top_n documents by score, in no order. Deleted
// documents never enter. Errors: the weight's.
Result<std::vector<ScoredDoc>> collect_segment_by_score(const Weight& weight, uint32_t segment_ord,
                                                        const SegmentView& segment, size_t top_n);

// The page of the segments' lists (in segment order): their best
// saturating(limit + offset) entries, best first, without the first
// `offset`. REQUIRES: limit > 0 ("Limit must be greater than 0").
// Instantiated for scores and for u64 fast-field values.
template <typename Feature>
std::vector<RankedDoc<Feature>> merge_segment_results(const std::vector<std::vector<RankedDoc<Feature>>>& results,
                                                      size_t limit, size_t offset);
extern template std::vector<RankedDoc<Score>> merge_segment_results(
    const std::vector<std::vector<RankedDoc<Score>>>& results, size_t limit, size_t offset);
extern template std::vector<RankedDoc<uint64_t>> merge_segment_results(
    const std::vector<std::vector<RankedDoc<uint64_t>>>& results, size_t limit, size_t offset);

// A page with the number of alive documents that match over all segments.
struct CountedPage {
  std::vector<ScoredDoc> page;
  uint64_t count = 0;
};

// The collector by score with a limit and an offset.
class TopDocs {
 public:
  // REQUIRES: limit > 0 ("Limit must be greater than 0").
  explicit TopDocs(size_t limit, size_t offset = 0);

  size_t limit() const { return limit_; }
  size_t offset() const { return offset_; }
  // What each segment and the merge keep: limit + offset (saturating).
  size_t top_n() const;

  // The page of the best documents of `weight` (built with scoring on) over
  // the searcher's segments, collected on the executor, one segment a call.
  // Errors: the first failed segment's.
  Result<std::vector<ScoredDoc>> search(const Weight& weight, const SearcherView& searcher,
                                        const Executor& executor) const;
  // The same page, and the exact number of alive matches: every match is
  // visited, so nothing is pruned.
  Result<CountedPage> search_with_count(const Weight& weight, const SearcherView& searcher,
                                        const Executor& executor) const;

 private:
  size_t limit_;
  size_t offset_;
};

// The alive documents that match `weight` (scoring off is cheapest) over
// the searcher's segments, counted on the executor. Errors: the first
// failed segment's.
Result<uint64_t> count_matches(const Weight& weight, const SearcherView& searcher, const Executor& executor);

}  // namespace skarvel
