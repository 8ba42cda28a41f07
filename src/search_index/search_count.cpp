#include "search_index/search_count.h"

#include <memory>
#include <vector>

#include "base/unix_now.h"
#include "filter/filter.h"
#include "search_index/query_build.h"
#include "search_index/search_index.h"
#include "search_index/search_run.h"
#include "rank/ranked_walk.h"
#include "store/snapshot_threads.h"
#include "store/store.h"
#include <skarvel/query.h>
#include <skarvel/searcher.h>

namespace kavro {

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

  auto found = collect_candidate_seqs(index, *searcher, *built.query, built.window);
  if (!found) return std::move(found).error();
  // Ascending and distinct: records are read in storage order, each once,
  // none the set holds.
  std::vector<uint64_t> candidates;
  for (uint64_t seq : *found)
    if (!seqs.contains(seq)) candidates.push_back(seq);
  // Names are indexed as prefixes and the window only narrows (a segment
  // without a created_at column is collected without it): the record
  // decides. Plain words the index matched as the text test would.
  auto made = HitTest::make(store, txn, filter, !search.autocomplete, unix_now());
  if (!made) return made.error().to_error();
  const HitTest& test_hit = *made;
  auto counted = map_in_snapshot<uint8_t>(store, txn, candidates, [&](Txn& t, uint64_t seq) -> Result<uint8_t> {
    auto hit = test_hit(t, seq);
    if (!hit) return hit.error().to_error();
    return uint8_t{hit->has_value()};
  });
  if (!counted) return std::move(counted).error();
  for (size_t i = 0; i < candidates.size(); ++i)
    if ((*counted)[i]) seqs.insert(candidates[i]);
  return {};
}

}  // namespace kavro
