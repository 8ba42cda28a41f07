// The per-segment steps of a search and how their results combine: the
// relevance collector (best scores), the field-order collector (best
// created_at), the seq collector (every match's seq) and the count, each
// optionally behind the created_at window; the fast-field columns they read
// through the index's shared cache; and the run of one step on every
// segment on the index's executor. The top-N buffer of the first two is
// top_n_buffer.h.
//
// Every step skips deleted documents. A window keeps the documents whose
// created_at lies in it, both ends included, and drops those without one;
// a segment that holds no created_at column at all is collected without
// the window (the run tests every hit's stored time anyway), so that one
// such segment fails no search.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "search_index/query_build.h"
#include <skarvel/docset.h>
#include <skarvel/error.h>
#include <skarvel/executor.h>
#include <skarvel/fast_field.h>
#include <skarvel/searcher.h>
#include <skarvel/segment_view.h>
#include <skarvel/weight.h>

namespace kavro {

class ColumnCache;

// ---- columns ----

// The segment's u64 column of a fast field, from the shared cache or opened
// (the cache's lock is held to look up and to insert, never while opening).
// Errors: SchemaError "Field `{}` is missing or is not configured as a fast
// field." for a field the segment holds no u64 column of (not fast, not
// u64, not in the schema); the opening's I/O errors. Nothing is cached then.
skarvel::Result<skarvel::FastFieldColumn> open_column(ColumnCache& cache, const skarvel::SegmentView& segment,
                                                      std::string_view field);

// One search's columns of one field, by segment ordinal. One thread.
class FastFieldCache {
 public:
  FastFieldCache(ColumnCache& shared, const skarvel::Searcher& searcher, std::string field);
  // The document's first value; none when it has none. Errors: open_column's,
  // as the relay's. REQUIRES: an ordinal of the searcher (the program stops
  // otherwise) and a doc of that segment.
  Result<std::optional<uint64_t>> get_or_open(uint32_t segment_ord, skarvel::DocId doc);

 private:
  // ---- constant after construction ----
  ColumnCache* shared_;
  const skarvel::Searcher* searcher_;
  std::string field_;
  // By segment ordinal, each opened on first use.
  std::vector<std::optional<skarvel::FastFieldColumn>> columns_;
};

// ---- hits ----

struct RelevanceHit {
  skarvel::Score score = 0;
  uint32_t segment_ord = 0;
  skarvel::DocId doc = 0;
  bool operator==(const RelevanceHit&) const = default;
};

struct FieldOrderHit {
  std::optional<uint64_t> key;  // the sort field's first value
  uint32_t segment_ord = 0;
  skarvel::DocId doc = 0;
  bool operator==(const FieldOrderHit&) const = default;
};

// ---- segment steps (each one segment, on an executor thread) ----

// The segment's best k live matches by score (ties: lower doc first),
// unsorted. Without a window through the weight's pruned walk, with one
// through the scored walk.
skarvel::Result<std::vector<RelevanceHit>> collect_relevance_segment(const skarvel::Weight& weight,
                                                                     uint32_t segment_ord,
                                                                     const skarvel::SegmentView& segment, uint64_t k,
                                                                     ColumnCache& columns,
                                                                     const std::optional<TimeWindow>& window);

// The segment's best n live matches by one u64 fast field (created_at,
// newest first, for searches), unsorted; documents without a value rank
// after every one with a value, and enter only while no threshold exists.
// A segment without the field's column gives its matches without a value.
// Errors: SchemaError "Fast field not available: '{}'" for a field that is
// not fast.
struct FieldOrderCollector {
  std::string field;
  bool descending = true;
  uint64_t offset = 0;  // dropped when the segments combine
  uint64_t n = 0;       // kept per segment: the page's limit + offset
  ColumnCache* columns = nullptr;
  std::optional<TimeWindow> window;

  skarvel::Result<std::vector<FieldOrderHit>> search_segment(const skarvel::Weight& weight, uint32_t segment_ord,
                                                             const skarvel::SegmentView& segment) const;
};

// Sorts seqs ascending, in a pass or a few when they are a few ascending
// runs one after another (a segment's documents go in by seq, a merged
// segment holds its sources' runs, and successive commits' segments follow
// one another): neighbouring runs are merged; many runs are sorted outright.
void sort_seqs(std::vector<uint64_t>& seqs);

// The seq of every live match that has one, ascending; with a kinds list
// only documents whose kind is listed (an empty list keeps none). Errors: a missing seq, or kind with a kinds list, column.
struct SeqCollector {
  ColumnCache* columns = nullptr;
  std::optional<TimeWindow> window;
  std::shared_ptr<const std::vector<uint64_t>> kinds;

  skarvel::Result<std::vector<uint64_t>> search_segment(const skarvel::Weight& weight, uint32_t segment_ord,
                                                        const skarvel::SegmentView& segment) const;
};

// The number of live matches (within the window when there is one).
struct CountCollector {
  ColumnCache* columns = nullptr;
  std::optional<TimeWindow> window;

  skarvel::Result<uint64_t> search_segment(const skarvel::Weight& weight, uint32_t segment_ord,
                                           const skarvel::SegmentView& segment) const;
};

// ---- the run over segments ----

// `step` on every segment of the searcher, spread over the executor (a lone
// segment runs on the calling thread); the results in segment order, or the
// first error to finish (every segment is searched first on a pool). A lost result: InternalError "One of the mapped
// execution failed.".
template <typename R>
skarvel::Result<std::vector<R>> run_on_segments(
    const skarvel::Executor& executor, const skarvel::Searcher& searcher,
    const std::function<skarvel::Result<R>(uint32_t segment_ord, const skarvel::SegmentView& segment)>& step) {
  std::vector<uint32_t> ords(searcher.num_segments());
  for (uint32_t i = 0; i < ords.size(); ++i) ords[i] = i;
  // A lone segment gains nothing from the pool and would pay its handoff
  // (a wake-up and a wait) on every search.
  if (ords.size() == 1) {
    skarvel::Result<R> only = step(0, searcher.segment(0));
    if (!only.ok()) return std::move(only).error();
    std::vector<R> out;
    out.push_back(std::move(only).value());
    return out;
  }
  return executor.map<uint32_t, R>(
      [&](const uint32_t& ord) { return step(ord, searcher.segment(ord)); }, ords);
}

// ---- combining ----

// The page of the segments' hits (in segment order): their best n + offset
// by score (higher first; equal scores lower segment, then lower doc
// first), best first, without the first `offset`. REQUIRES: n >= 1.
std::vector<RelevanceHit> combine_relevance(const std::vector<std::vector<RelevanceHit>>& segments, uint64_t n,
                                            uint64_t offset);

// The same for field-order hits: by key (greater first when descending,
// smaller when not; none after every value), equal keys lower segment, then
// lower doc first. Admission compares the whole order key.
std::vector<FieldOrderHit> combine_field_order(const std::vector<std::vector<FieldOrderHit>>& segments, uint64_t n,
                                               uint64_t offset, bool descending);

}  // namespace kavro
