// The segment steps of a search and their combination. Every step walks
// the weight's matches of one segment, drops the deleted ones and, with a
// window, those whose created_at lies outside it; block walks read their
// columns a block at a time into buffers reused for the whole segment.
#include "search_index/collectors.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <limits>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "search_index/search_index.h"
#include "search_index/top_n_buffer.h"
#include <skarvel/top_docs.h>

namespace kavro {

namespace {

using skarvel::DocId;
using skarvel::FastFieldColumn;
using skarvel::SegmentView;
using skarvel::SkarvelError;

using OptionalColumn = std::optional<FastFieldColumn>;

SkarvelError missing_fast_field(std::string_view field) {
  return SkarvelError::schema_error(fmt::format("Field `{}` is missing or is not configured as a fast field.", field));
}

// The segment's u64 column of the field, from the shared cache or opened
// and cached; none when the segment holds no such column (not cached: it
// is looked up again next time). The engine's errors as they are: an
// InvalidArgument for a field that is not fast, I/O errors of a damaged
// column.
skarvel::Result<OptionalColumn> look_up_column(ColumnCache& cache, const SegmentView& segment, std::string_view field) {
  ColumnCache::Key key{segment.segment_id(), std::string(field)};
  if (OptionalColumn cached = cache.find(key)) return cached;
  // Opened outside the cache's lock: a large column holds up no one else.
  skarvel::Result<OptionalColumn> opened = segment.fast_field_u64(field);
  if (!opened.ok()) return std::move(opened).error();
  if (!*opened) return OptionalColumn();
  return OptionalColumn(cache.insert(std::move(key), std::move(**opened)));
}

// The same, a field that isn't fast reported as missing.
skarvel::Result<OptionalColumn> look_up_fast_column(ColumnCache& cache, const SegmentView& segment,
                                                    std::string_view field) {
  skarvel::Result<OptionalColumn> column = look_up_column(cache, segment, field);
  if (!column.ok() && column.error().kind() == SkarvelError::Kind::InvalidArgument) return missing_fast_field(field);
  return column;
}

// The live documents of a block; a segment without deletions hands the
// block through untouched.
class LiveDocs {
 public:
  explicit LiveDocs(const skarvel::AliveBitSet* alive) : alive_(alive) {}

  // Valid until the next call.
  std::span<const DocId> of(std::span<const DocId> block) {
    if (alive_ == nullptr) return block;
    live_.clear();
    for (DocId doc : block)
      if (alive_->contains(doc)) live_.push_back(doc);
    return live_;
  }
  bool contains(DocId doc) const { return alive_ == nullptr || alive_->contains(doc); }

 private:
  const skarvel::AliveBitSet* alive_;
  std::vector<DocId> live_;
};

// Each doc's first value in the column, for a block at a time.
class BlockValues {
 public:
  // Valid until the next call: one entry per doc, none where it has no value.
  std::span<const std::optional<uint64_t>> of(const FastFieldColumn& column, std::span<const DocId> docs) {
    values_.assign(docs.size(), std::nullopt);
    column.first_values(docs, values_);
    return values_;
  }

 private:
  std::vector<std::optional<uint64_t>> values_;
};

// The window in front of a segment's collector: drops the deleted
// documents and those without a created_at in the window.
class CreatedAtFilter {
 public:
  CreatedAtFilter(FastFieldColumn column, TimeWindow window, const skarvel::AliveBitSet* alive)
      : column_(std::move(column)), window_(window), live_(alive) {}

  // Block form: the block's kept docs, in block order; valid until the next call.
  std::span<const DocId> add_docs(std::span<const DocId> block) {
    const std::span<const DocId> live = live_.of(block);
    const std::span<const std::optional<uint64_t>> times = values_.of(column_, live);
    kept_.clear();
    for (size_t i = 0; i < live.size(); ++i)
      if (times[i] && window_.contains(*times[i])) kept_.push_back(live[i]);
    return kept_;
  }

  // Scored form: whether one doc of the scored walk is kept.
  bool keeps(DocId doc) const {
    if (!live_.contains(doc)) return false;
    const skarvel::ValueRows rows = column_.value_rows(doc);
    return !rows.empty() && window_.contains(column_.value(rows.start));
  }

 private:
  FastFieldColumn column_;
  TimeWindow window_;
  LiveDocs live_;
  BlockValues values_;
  std::vector<DocId> kept_;
};

// The window's filter for one segment. None without a window, and none
// for a segment that holds no created_at column: its documents are then
// collected without the window (the run's per-hit test still checks the
// stored event's time) rather than failing every search that reaches it.
skarvel::Result<std::optional<CreatedAtFilter>> window_filter(ColumnCache& cache, const SegmentView& segment,
                                                              const std::optional<TimeWindow>& window) {
  if (!window) return std::optional<CreatedAtFilter>();
  SKARVEL_ASSIGN_OR_RETURN(OptionalColumn column, look_up_fast_column(cache, segment, kCreatedAtField));
  if (!column) return std::optional<CreatedAtFilter>();
  return std::optional<CreatedAtFilter>(std::in_place, std::move(*column), *window, segment.alive_bitset());
}

// Walks the weight's live matches of the segment block by block, through
// the filter when there is one.
skarvel::Result<void> for_each_kept_block(const skarvel::Weight& weight, const SegmentView& segment,
                                          std::optional<CreatedAtFilter>& filter,
                                          const std::function<void(std::span<const DocId>)>& take) {
  if (filter)
    return weight.for_each_no_score(segment, [&](std::span<const DocId> block) { take(filter->add_docs(block)); });
  LiveDocs live(segment.alive_bitset());
  return weight.for_each_no_score(segment, [&](std::span<const DocId> block) { take(live.of(block)); });
}

using SegmentScores = TopNBuffer<skarvel::Score, DocId, ScoreOrder>;
using SegmentValues = TopNBuffer<std::optional<uint64_t>, DocId, FieldValueOrder>;

// n + offset, or the most there is: a huge offset keeps everything rather
// than wrapping round to a small page.
uint64_t n_plus_offset(uint64_t n, uint64_t offset) {
  return n > std::numeric_limits<uint64_t>::max() - offset ? std::numeric_limits<uint64_t>::max() : n + offset;
}

// The page of the segments' hits: one buffer of their best n + offset,
// pushed in segment order (the position across segments is the pair of
// segment ordinal and doc id), sorted, without the first offset.
template <typename Hit, typename Key, typename Order>
std::vector<Hit> combine_segments(const std::vector<std::vector<Hit>>& segments, uint64_t n, uint64_t offset,
                                  Order order, Key Hit::*key) {
  if (n == 0) invariant_failed("a page of at least one hit");
  using Buffer = TopNBuffer<Key, std::pair<uint32_t, DocId>, Order>;
  Buffer buffer(n_plus_offset(n, offset), order);
  for (const std::vector<Hit>& segment : segments)
    for (const Hit& h : segment) buffer.push(h.*key, {h.segment_ord, h.doc});
  const std::vector<typename Buffer::Entry> sorted = std::move(buffer).into_sorted();
  std::vector<Hit> out;
  for (uint64_t i = offset; i < sorted.size() && out.size() < n; ++i) {
    Hit h;
    h.*key = sorted[i].key;
    h.segment_ord = sorted[i].pos.first;
    h.doc = sorted[i].pos.second;
    out.push_back(std::move(h));
  }
  return out;
}

}  // namespace

// ---- columns ----

skarvel::Result<FastFieldColumn> open_column(ColumnCache& cache, const SegmentView& segment, std::string_view field) {
  SKARVEL_ASSIGN_OR_RETURN(OptionalColumn column, look_up_fast_column(cache, segment, field));
  if (!column) return missing_fast_field(field);
  return std::move(*column);
}

FastFieldCache::FastFieldCache(ColumnCache& shared, const skarvel::Searcher& searcher, std::string field)
    : shared_(&shared), searcher_(&searcher), field_(std::move(field)), columns_(searcher.num_segments()) {}

Result<std::optional<uint64_t>> FastFieldCache::get_or_open(uint32_t segment_ord, DocId doc) {
  if (segment_ord >= columns_.size()) invariant_failed("a segment ordinal of the search's searcher");
  std::optional<FastFieldColumn>& column = columns_[segment_ord];
  if (!column) {
    skarvel::Result<FastFieldColumn> opened = open_column(*shared_, searcher_->segment(segment_ord), field_);
    if (!opened.ok()) return from_engine(opened.error());
    column = std::move(opened).value();
  }
  const skarvel::ValueRows rows = column->value_rows(doc);
  if (rows.empty()) return std::optional<uint64_t>();
  return std::optional<uint64_t>(column->value(rows.start));
}

// ---- segment steps ----

skarvel::Result<std::vector<RelevanceHit>> collect_relevance_segment(const skarvel::Weight& weight,
                                                                     uint32_t segment_ord, const SegmentView& segment,
                                                                     uint64_t k, ColumnCache& columns,
                                                                     const std::optional<TimeWindow>& window) {
  SKARVEL_ASSIGN_OR_RETURN(std::optional<CreatedAtFilter> filter, window_filter(columns, segment, window));
  SegmentScores buffer(k);
  if (filter) {
    SKARVEL_TRY(weight.for_each(segment, [&](DocId doc, skarvel::Score score) {
      if (filter->keeps(doc)) buffer.push(score, doc);
    }));
  } else {
    // The pruned walk hands over only docs scoring above the threshold it
    // is given back; a deleted doc leaves that threshold as it was.
    const LiveDocs live(segment.alive_bitset());
    skarvel::Score last = skarvel::kLowestScore;
    SKARVEL_TRY(weight.for_each_pruning(skarvel::kLowestScore, segment, [&](DocId doc, skarvel::Score score) {
      if (!live.contains(doc)) return last;
      buffer.push(score, doc);
      last = buffer.threshold().value_or(skarvel::kLowestScore);
      return last;
    }));
  }
  std::vector<RelevanceHit> out;
  for (const SegmentScores::Entry& e : std::move(buffer).into_entries()) out.push_back({e.key, segment_ord, e.pos});
  return out;
}

skarvel::Result<std::vector<FieldOrderHit>> FieldOrderCollector::search_segment(const skarvel::Weight& weight,
                                                                                uint32_t segment_ord,
                                                                                const SegmentView& segment) const {
  SKARVEL_ASSIGN_OR_RETURN(std::optional<CreatedAtFilter> filter, window_filter(*columns, segment, window));
  skarvel::Result<OptionalColumn> sort_column = look_up_column(*columns, segment, field);
  if (!sort_column.ok()) {
    if (sort_column.error().kind() == SkarvelError::Kind::InvalidArgument)
      return SkarvelError::schema_error(fmt::format("Fast field not available: '{}'", field));
    return std::move(sort_column).error();
  }
  // A segment without the column: its docs have no value, so they rank
  // after every doc with one, as a doc without a value does.
  const OptionalColumn& column = *sort_column;
  SegmentValues buffer(n, FieldValueOrder{descending});
  BlockValues keys;
  SKARVEL_TRY(for_each_kept_block(weight, segment, filter, [&](std::span<const DocId> docs) {
    if (!column) {
      for (DocId doc : docs) buffer.push(std::nullopt, doc);
      return;
    }
    const std::span<const std::optional<uint64_t>> values = keys.of(*column, docs);
    for (size_t i = 0; i < docs.size(); ++i) buffer.push(values[i], docs[i]);
  }));
  std::vector<FieldOrderHit> out;
  for (SegmentValues::Entry& e : std::move(buffer).into_entries()) out.push_back({e.key, segment_ord, e.pos});
  return out;
}

skarvel::Result<std::vector<uint64_t>> SeqCollector::search_segment(const skarvel::Weight& weight, uint32_t,
                                                                    const SegmentView& segment) const {
  SKARVEL_ASSIGN_OR_RETURN(std::optional<CreatedAtFilter> filter, window_filter(*columns, segment, window));
  OptionalColumn kind_column;
  // Held for the segment, whatever the caller does with its own.
  const std::shared_ptr<const std::vector<uint64_t>> kinds_list = kinds;
  if (kinds_list) {
    SKARVEL_ASSIGN_OR_RETURN(FastFieldColumn opened, open_column(*columns, segment, kKindField));
    kind_column = std::move(opened);
  }
  SKARVEL_ASSIGN_OR_RETURN(const FastFieldColumn seq_column, open_column(*columns, segment, kSeqField));
  BlockValues seq_values, kind_values;
  std::vector<uint64_t> out;
  SKARVEL_TRY(for_each_kept_block(weight, segment, filter, [&](std::span<const DocId> docs) {
    const std::span<const std::optional<uint64_t>> seqs = seq_values.of(seq_column, docs);
    if (!kinds_list) {
      for (const std::optional<uint64_t>& seq : seqs)
        if (seq) out.push_back(*seq);
      return;
    }
    const std::span<const std::optional<uint64_t>> doc_kinds = kind_values.of(*kind_column, docs);
    for (size_t i = 0; i < docs.size(); ++i) {
      if (seqs[i] && doc_kinds[i] &&
          std::find(kinds_list->begin(), kinds_list->end(), *doc_kinds[i]) != kinds_list->end())
        out.push_back(*seqs[i]);
    }
  }));
  sort_seqs(out);
  return out;
}

skarvel::Result<uint64_t> CountCollector::search_segment(const skarvel::Weight& weight, uint32_t,
                                                         const SegmentView& segment) const {
  SKARVEL_ASSIGN_OR_RETURN(std::optional<CreatedAtFilter> filter, window_filter(*columns, segment, window));
  uint64_t count = 0;
  SKARVEL_TRY(for_each_kept_block(weight, segment, filter, [&](std::span<const DocId> docs) { count += docs.size(); }));
  return count;
}

void sort_seqs(std::vector<uint64_t>& seqs) {
  // Where each ascending run begins; past kMaxRuns of them a plain sort.
  constexpr size_t kMaxRuns = 64;
  std::vector<size_t> bounds{0};
  for (size_t i = 1; i < seqs.size(); ++i) {
    if (seqs[i] >= seqs[i - 1]) continue;
    if (bounds.size() == kMaxRuns) {
      std::sort(seqs.begin(), seqs.end());
      return;
    }
    bounds.push_back(i);
  }
  bounds.push_back(seqs.size());
  // Neighbouring runs two at a time, until one is left.
  while (bounds.size() > 2) {
    std::vector<size_t> merged{0};
    for (size_t i = 0; i + 2 < bounds.size(); i += 2) {
      const auto at = [&](size_t b) { return seqs.begin() + static_cast<std::ptrdiff_t>(bounds[b]); };
      std::inplace_merge(at(i), at(i + 1), at(i + 2));
      merged.push_back(bounds[i + 2]);
    }
    // With an odd number of runs the last waits for the next round.
    if (bounds.size() % 2 == 0) merged.push_back(bounds.back());
    bounds = std::move(merged);
  }
}

// ---- combining ----

std::vector<RelevanceHit> combine_relevance(const std::vector<std::vector<RelevanceHit>>& segments, uint64_t n,
                                            uint64_t offset) {
  return combine_segments(segments, n, offset, ScoreOrder{}, &RelevanceHit::score);
}

std::vector<FieldOrderHit> combine_field_order(const std::vector<std::vector<FieldOrderHit>>& segments, uint64_t n,
                                               uint64_t offset, bool descending) {
  return combine_segments(segments, n, offset, FieldValueOrder{descending}, &FieldOrderHit::key);
}

}  // namespace kavro
