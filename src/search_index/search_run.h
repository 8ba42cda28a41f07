// The search run: one filter with search words answered from the committed
// index, seen through one searcher, and from the newest stored events the
// index hasn't taken in; every index hit read back from the store and
// tested against the whole filter. Bounded: 10000 index documents over all
// pages, a store shortcut of 2000 events, a tail of 10000 seqs.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/error.h"
#include "lmdb/lmdb.h"
#include "rank/ranked_walk.h"
#include "search_index/query_build.h"
#include <skarvel/query.h>
#include <skarvel/searcher.h>

namespace kavro {

class SearchIndex;
class Store;
struct Filter;

// The most index documents one run looks at over all its pages.
inline constexpr uint64_t kMaxSearchDocs = 10000;
// The deepest the tail reaches below the store's next_seq.
inline constexpr uint64_t kTailDepth = 10000;
// The store shortcut: the most events walked, and the factor by which the
// rarest word must be more common.
inline constexpr uint64_t kShortcutWalk = 2000;
inline constexpr uint64_t kShortcutFactor = 500;

// The live, current events at or above max(indexed_up_to, the store's
// next_seq - kTailDepth) that match the filter and its search words, in seq
// order. Errors: the store's, and an events key that isn't 8 bytes.
Result<std::vector<SearchHit>> scan_unindexed_tail(const Store& store, Txn& txn, const Filter& filter,
                                                   uint64_t indexed_up_to);

// The live documents of the searcher that match the query (within the
// window when there is one).
Result<uint64_t> count_matches(const SearchIndex& index, const skarvel::Searcher& searcher,
                               const skarvel::Query& query, const std::optional<TimeWindow>& window);

// The run (SearchIndex::search): the store shortcut for sorts other than
// relevance, else the tail and pages of the index, each hit's record read
// and tested; relevance puts the tail first, the others order everything
// together. Records are live as of `now`. REQUIRES: a search with at least
// one term and no ids. Any error ends the run without a list.
Result<std::vector<SearchHit>> run_search(const SearchIndex& index, const Store& store, Txn& txn,
                                          const Filter& filter, uint64_t limit, uint32_t now);

// What one run did, for tests to tell its routes apart.
struct SearchRunStats {
  // The store shortcut gave the answer.
  bool shortcut = false;
  // The filter's kinds were tested on each hit, not put in the query.
  bool kinds_per_hit = false;
  // Index pages collected, and the index documents on them.
  uint64_t pages = 0;
  uint64_t documents = 0;
};
Result<std::vector<SearchHit>> run_search(const SearchIndex& index, const Store& store, Txn& txn,
                                          const Filter& filter, uint64_t limit, uint32_t now, SearchRunStats& stats);

}  // namespace kavro
