// Filters with a search part, and the ranked sorts ("top", "hot",
// "controversial", "rising", "zaps") answered from the store's rank tables:
// which route answers a filter, the candidates gathered from the plain
// indexes, and the fallback that ranks a plain query's results afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "filter/filter.h"
#include "lmdb/lmdb.h"
#include "query/query.h"

namespace kavro {

class SearchPort;
class Store;

// One filter with ids or a search part, as a REQ answers it: without a search
// the filter query; with search words and no ids the search index's run
// (nothing when `search` is null: search is off); a ranked sort
// run_ranked_filter; otherwise the filter query testing the search on every
// record. At most `limit` matches, in the answer's order; a ranked sort's
// window is worked out at `now`. Errors: the store's, the index's, Cancelled.
Result<std::vector<StoredMatch>> run_search_filter(const Store& store, const SearchPort* search, Txn& txn,
                                                   const Filter& filter, uint64_t limit, uint32_t now,
                                                   const CancelToken& token);

// The filter's live events in the order of its ranked sort, best first, at
// most `limit`, the "hot" window taken at `now` (the caller's one clock, so
// that a search run for another time than the wall clock's looks at its own
// week). REQUIRES: a search part (else the program stops, "a ranked
// search"). An expensive sort falls back to a plain query of at most 100000
// events ranked afterwards, never a refusal; errors are the store's and
// Cancelled.
Result<std::vector<StoredMatch>> run_ranked_filter(const Store& store, Txn& txn, const Filter& filter,
                                                   uint64_t limit, uint32_t now, const CancelToken& token);

// The "hot" window: for a hot sort (but not a profile search while the web of
// trust is on), a copy whose since is raised to a week before min(now, until)
// when it starts earlier; none when the filter stays as it is.
std::optional<Filter> ranked_filter_since(const Store& store, const Filter& filter, uint32_t now);

// A copy for the plain query of the fallback: the search keeps its words,
// excluded words, conditions and autocomplete flag with the "new" sort and
// without distinct authors, or goes when nothing of it is left. REQUIRES: a
// search part.
Filter ranked_base_filter(const Filter& filter);

// The seqs the filter's plan lists within since..until, ascending and each
// once; none (over budget) when the plan's keys hold more than `budget`
// values, counted before any is read, and always for a filter with ids.
LmdbResult<std::optional<std::vector<uint64_t>>> scan_candidate_seqs(const Store& store, Txn& txn,
                                                                    const Filter& filter, uint64_t budget);

}  // namespace kavro
