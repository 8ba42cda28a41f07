/*
 * Finds the best documents for a query across a searcher's segments. Each entry point runs a
 * per-segment callback through the executor, one call per segment ordinal, and then combines the
 * results. The two searches merge the segment lists into one page; one lets the weight prune by
 * score, while the other visits every match so that it can also count. count_matches keeps no
 * documents and only adds up numbers.
 */
#include "skarvel/src/collector/top_docs.h"

#include <functional>
#include <numeric>
#include <utility>

namespace skarvel {

template std::vector<RankedDoc<Score>> merge_segment_results(const std::vector<std::vector<RankedDoc<Score>>>& results,
                                                             size_t limit, size_t offset);
template std::vector<RankedDoc<uint64_t>> merge_segment_results(
    const std::vector<std::vector<RankedDoc<uint64_t>>>& results, size_t limit, size_t offset);

// All documents ahead of the page may sit in one segment, so each segment must keep the skipped
// ones too: limit 10 with offset 20 keeps 30.
size_t TopDocs::top_n() const { return saturating_add(limit_, offset_); }

namespace {

// The entries come in no particular order and stay that way, since the merge sorts them. The
// ordinal is added here because a DocId is unique only within its segment.
std::vector<ScoredDoc> with_segment_ord(std::vector<TopNBuffer<Score, DocId>::Entry> entries, uint32_t segment_ord) {
  std::vector<ScoredDoc> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back({e.feature, DocAddress{segment_ord, e.doc}});
  return out;
}

// Three segments give 0, 1, 2.
std::vector<uint32_t> segment_ords(const SearcherView& searcher) {
  std::vector<uint32_t> ords(searcher.num_segments());
  std::iota(ords.begin(), ords.end(), 0u);
  return ords;
}

struct CountedSegment {
  std::vector<ScoredDoc> docs;
  uint64_t count = 0;
};

// Every match of the segment: the alive ones counted, and kept as the
// pruned walk would keep them, so both collections give the same page.
Result<CountedSegment> collect_segment_with_count(const Weight& weight, uint32_t segment_ord,
                                                  const SegmentView& segment, size_t top_n) {
  TopNBuffer<Score, DocId> buffer(top_n);
  // Null means that no document is filtered out.
  const AliveBitSet* alive = segment.alive_bitset();
  uint64_t count = 0;
  SKARVEL_TRY(weight.for_each(segment, [&](DocId doc, Score score) {
    if (alive != nullptr && !alive->contains(doc)) return;
    ++count;
    // The pruned walk starts from kLowestScore as its threshold, so a match scoring exactly that,
    // or NaN, is counted here but not kept.
    if (score > kLowestScore) buffer.push(score, doc);
  }));
  return CountedSegment{with_segment_ord(std::move(buffer).into_top_n(), segment_ord), count};
}

}  // namespace

Result<std::vector<ScoredDoc>> collect_segment_by_score(const Weight& weight, uint32_t segment_ord,
                                                        const SegmentView& segment, size_t top_n) {
  TopNBuffer<Score, DocId> buffer(top_n);
  const AliveBitSet* alive = segment.alive_bitset();
  // What the callback answered last: a deleted document leaves it as it is.
  Score last = kLowestScore;
  SKARVEL_TRY(weight.for_each_pruning(kLowestScore, segment, [&](DocId doc, Score score) {
    if (alive != nullptr && !alive->contains(doc)) return last;
    buffer.push(score, doc);
    // There is no threshold until the buffer first truncates, so the walk continues from
    // kLowestScore. With top_n 2 the room is 4: the fifth push cuts the first four down to two,
    // and the third best of those four sets the threshold.
    last = buffer.threshold().value_or(kLowestScore);
    return last;
  }));
  return with_segment_ord(std::move(buffer).into_top_n(), segment_ord);
}

TopDocs::TopDocs(size_t limit, size_t offset) : limit_(limit), offset_(offset) {
  SKARVEL_CHECK(limit > 0, "Limit must be greater than 0");
}

Result<std::vector<ScoredDoc>> TopDocs::search(const Weight& weight, const SearcherView& searcher,
                                               const Executor& executor) const {
  const size_t top_n = this->top_n();
  const std::function<Result<std::vector<ScoredDoc>>(const uint32_t&)> collect = [&](const uint32_t& ord) {
    return collect_segment_by_score(weight, ord, searcher.segment(ord), top_n);
  };
  SKARVEL_ASSIGN_OR_RETURN(const auto results, executor.map(collect, segment_ords(searcher)));
  return merge_segment_results(results, limit_, offset_);
}

Result<CountedPage> TopDocs::search_with_count(const Weight& weight, const SearcherView& searcher,
                                               const Executor& executor) const {
  const size_t top_n = this->top_n();
  const std::function<Result<CountedSegment>(const uint32_t&)> collect = [&](const uint32_t& ord) {
    return collect_segment_with_count(weight, ord, searcher.segment(ord), top_n);
  };
  SKARVEL_ASSIGN_OR_RETURN(auto segments, executor.map(collect, segment_ords(searcher)));
  CountedPage out;
  std::vector<std::vector<ScoredDoc>> results;
  results.reserve(segments.size());
  for (CountedSegment& s : segments) {
    // Independent of limit and offset: a page past the last hit is empty but still carries the
    // full count.
    out.count += s.count;
    results.push_back(std::move(s.docs));
  }
  out.page = merge_segment_results(results, limit_, offset_);
  return out;
}

Result<uint64_t> count_matches(const Weight& weight, const SearcherView& searcher, const Executor& executor) {
  const std::function<Result<uint32_t>(const uint32_t&)> count = [&](const uint32_t& ord) {
    return weight.count(searcher.segment(ord));
  };
  SKARVEL_ASSIGN_OR_RETURN(const auto counts, executor.map(count, segment_ords(searcher)));
  // The 64-bit start value makes the whole sum 64-bit. Two segments of 3,000,000,000 matches give
  // 6,000,000,000, where a uint32_t sum would wrap.
  return std::accumulate(counts.begin(), counts.end(), uint64_t{0});
}

}  // namespace skarvel
