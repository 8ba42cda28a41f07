// The three routes of a ranked sort: a walk of `ranked` without candidates,
// a walk kept to a candidate set, and scoring every candidate on several
// threads. The walks answer none when they can't answer cheaply; the caller
// then takes another route.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/error.h"
#include "filter/filter.h"
#include "lmdb/lmdb.h"
#include "rank/ranked_walk.h"

namespace kavro {

class Store;

// The read budget of ranked_search; the read budget of a walk over
// candidates.
inline constexpr uint64_t kRankedSearchReads = 2000;
inline constexpr uint64_t kCandidateWalkReads = 100000;

// REQUIRES (all three): the filter has a search part (else the program
// stops, "a ranked search").

// A walk of the sort's rank kind from the best score, within
// kRankedSearchReads reads. None for a profile search by controversial or
// rising, and when the walk was cut short before `limit` hits.
LmdbResult<std::optional<std::vector<SearchHit>>> ranked_search(const Store& store, Txn& txn, const Filter& filter,
                                                                uint64_t limit);

// A walk that reads only the candidates (sorted ascending, distinct), tried
// when it is expected to be short: about limit x events / candidates steps,
// the events counted under the filter's kinds (memtable included). None when
// there are no candidates, for a profile search by controversial or rising,
// when that estimate exceeds 200 x cap, and when the walk was cut short
// before `limit` hits. `candidates_match`: they matched the search words.
LmdbResult<std::optional<std::vector<SearchHit>>> ranked_search_over_candidates(
    const Store& store, Txn& txn, const Filter& filter, const std::vector<uint64_t>& candidates,
    bool candidates_match, uint64_t cap, uint64_t limit);

// Every candidate scored from its score record, on up to 8 threads (1 below
// 64 candidates, else candidates / 64), each extra one on a read snapshot of
// its own (one that fails to open lowers the count); then checked in score
// order (seq descending on equal scores) against the caller's snapshot until
// `limit` hits are held. A thread that fails or can't start fails the whole
// call.
Result<std::vector<SearchHit>> rank_candidates_on_threads(const Store& store, Txn& txn, const Filter& filter,
                                                          const std::vector<uint64_t>& candidates,
                                                          bool candidates_match, uint64_t limit);

// How many threads score n candidates: 1 below 64, else min(n / 64, 8).
uint64_t ranking_threads(uint64_t n);

}  // namespace kavro
