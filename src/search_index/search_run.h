// The search run: one filter with search words answered from the committed
// index, seen through one searcher, and from the newest stored events the
// index hasn't taken in; every index hit read back from the store and
// tested against the whole filter. Bounded: 10000 index documents over all
// pages, a store shortcut of 2000 events, a tail of 10000 seqs; a ranked
// sort ranks the seqs of at most 2000000 index matches (RankedBounds).
#pragma once

#include <cstdint>
#include <memory>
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

// A ranked sort with words ranks every index match and tail hit, unless the
// index matches more than max_matches, or the walk over the candidates
// declines and they number more than max_candidates: then it ranks the
// newest kMaxSearchDocs index matches and the tail. Tests lower them.
struct RankedBounds {
  uint64_t max_matches = 2000000;
  uint64_t max_candidates = 100000;
};

// The live, current events at or above max(indexed_up_to, the store's
// next_seq - kTailDepth) that match the filter and its search words, in seq
// order. Errors: the store's, and an events key that isn't 8 bytes.
Result<std::vector<SearchHit>> scan_unindexed_tail(const Store& store, Txn& txn, const Filter& filter,
                                                   uint64_t indexed_up_to);

// The live documents of the searcher that match the query (within the
// window when there is one).
Result<uint64_t> count_matches(const SearchIndex& index, const skarvel::Searcher& searcher,
                               const skarvel::Query& query, const std::optional<TimeWindow>& window);

// The seq of every live document of the searcher that matches the query
// (within the window when there is one; of the listed kinds when `kinds` is
// given), ascending and distinct.
Result<std::vector<uint64_t>> collect_candidate_seqs(const SearchIndex& index, const skarvel::Searcher& searcher,
                                                     const skarvel::Query& query,
                                                     const std::optional<TimeWindow>& window,
                                                     std::shared_ptr<const std::vector<uint64_t>> kinds = nullptr);

// The run (SearchIndex::search): the store shortcut for sorts other than
// relevance, else the tail and the index: a ranked sort ranks every
// candidate either holds (RankedBounds), the others take pages of the index,
// each hit's record read and tested; relevance puts the tail first, the
// others order everything together. The tail and the index pages' records
// are live as of `now`, the ranked sorts' by the wall clock. REQUIRES: a
// search with at least one term and no ids. Any error ends the run without
// a list.
Result<std::vector<SearchHit>> run_search(const SearchIndex& index, const Store& store, Txn& txn,
                                          const Filter& filter, uint64_t limit, uint32_t now);

// How a ranked sort with words was answered.
enum class RankedRoute : uint8_t {
  none,    // not a ranked sort, or the store shortcut answered
  walk,    // a walk of `ranked` kept to the candidates
  scored,  // every candidate scored
  newest,  // the newest index matches and the tail, by rank_candidates
};

// What one run did, for tests to tell its routes apart.
struct SearchRunStats {
  // The store shortcut gave the answer.
  bool shortcut = false;
  RankedRoute ranked = RankedRoute::none;
  // A ranked sort: the index's matches, as counted; the candidates ranked
  // (none counted or ranked past max_matches).
  uint64_t matches = 0;
  uint64_t candidates = 0;
  // The filter's kinds were tested on each hit, not put in the query.
  bool kinds_per_hit = false;
  // Index pages collected, and the index documents on them.
  uint64_t pages = 0;
  uint64_t documents = 0;
};
Result<std::vector<SearchHit>> run_search(const SearchIndex& index, const Store& store, Txn& txn,
                                          const Filter& filter, uint64_t limit, uint32_t now, SearchRunStats& stats,
                                          const RankedBounds& bounds = {});

}  // namespace kavro
