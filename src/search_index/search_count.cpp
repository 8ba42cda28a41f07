#include "search_index/search_count.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "filter/filter.h"
#include "search_index/collectors.h"
#include "search_index/query_build.h"
#include "search_index/search_index.h"
#include "search_index/search_run.h"
#include "store/record_reads.h"
#include "store/store.h"
#include <skarvel/query.h>
#include <skarvel/searcher.h>

namespace kavro {

namespace {

// The seqs of every index hit of the query that `seqs` doesn't hold yet,
// ascending, without repeats: records are then read in storage order.
Result<std::vector<uint64_t>> new_hit_seqs(const SearchIndex& index, const skarvel::Searcher& searcher,
                                           const BuiltQuery& built, const absl::flat_hash_set<uint64_t>& seqs) {
  auto weight = built.query->weight(skarvel::ScoringMode::disabled(searcher.schema(), &searcher));
  if (!weight.ok()) return from_engine(weight.error());
  const SeqCollector collector{&index.column_cache, built.window, nullptr};
  auto segments = run_on_segments<std::vector<uint64_t>>(index.index.search_executor(), searcher,
                                                         [&](uint32_t ord, const skarvel::SegmentView& segment) {
                                                           return collector.search_segment(**weight, ord, segment);
                                                         });
  if (!segments.ok()) return from_engine(segments.error());
  std::vector<uint64_t> out;
  for (const std::vector<uint64_t>& segment : *segments)
    for (uint64_t seq : segment)
      if (!seqs.contains(seq)) out.push_back(seq);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

Status SearchIndex::add_search_matches(const Store& store, Txn& txn, const Filter& filter,
                                       absl::flat_hash_set<uint64_t>& seqs) const {
  return kavro::add_search_matches(*this, store, txn, filter, seqs);
}

Status add_search_matches(const SearchIndex& index, const Store& store, Txn& txn, const Filter& filter,
                          absl::flat_hash_set<uint64_t>& seqs, uint64_t max_hits) {
  if (!filter.search || filter.search->terms.empty() || filter.ids) invariant_failed("a word search without ids");
  const Search& search = *filter.search;
  // The indexed seq before the searcher: a commit published in between
  // makes the tail repeat what the searcher holds, never miss what it lacks.
  const uint64_t indexed_up_to = index.indexed_up_to();
  const std::shared_ptr<const skarvel::Searcher> searcher = index.reader.searcher();

  auto tail = scan_unindexed_tail(store, txn, filter, indexed_up_to);
  if (!tail) return std::move(tail).error();
  for (const SearchHit& h : *tail) seqs.insert(h.seq);

  const BuiltQuery built = build_query(QueryScope::of(index), filter, search, true);
  auto hits = count_matches(index, *searcher, *built.query, built.window);
  if (!hits) return std::move(hits).error();
  if (*hits > max_hits) return TooExpensive::into_error();

  auto candidates = new_hit_seqs(index, *searcher, built, seqs);
  if (!candidates) return std::move(candidates).error();
  for (uint64_t seq : *candidates) {
    auto live = store.live_record(txn, seq);
    if (!live) return live.error().to_error();
    if (!*live) continue;
    const RecordView& view = **live;
    // Names are indexed as prefixes and the window only narrows (a segment
    // without a created_at column is collected without it): the record
    // decides. Plain words the index matched as the text test would.
    if (!filter.matches_record(view)) continue;
    if (search.autocomplete && !Search::matches_names(search.terms, search.excluded, view)) continue;
    auto current = is_current_version(store.tables, txn, seq, view);
    if (!current) return current.error().to_error();
    if (*current) seqs.insert(seq);
  }
  return {};
}

}  // namespace kavro
