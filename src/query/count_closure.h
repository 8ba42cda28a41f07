// The blocking half of a COUNT: one read snapshot, the route the filters'
// shape asks for (distinct authors, a union of several filters, never, ids,
// the value counts of an exact scan, a range count, a set of seqs, or the
// records of a scan that isn't exact), and the registers some filters carry.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "filter/filter.h"
#include "query/counts.h"
#include "record/visibility.h"

namespace kavro {

class Store;
class SearchPort;

// The most events whose authors a distinct-author count reads.
inline constexpr uint64_t kDistinctAuthorLimit = 1'000'000;
// The largest count whose registers are built from its events' records.
inline constexpr uint64_t kRegistersFromEventsLimit = 100'000;

// Which way count_closure counted.
enum class CountRoute : uint8_t {
  distinct_authors,  // the authors of the matching events' headers
  union_of_filters,  // not exactly one filter: one set of seqs for all
  never,             // a filter that matches nothing
  matched_seqs,      // ids, search terms, or a scan that isn't exact: the live records decide
  value_counts,      // an exact, disjoint scan over all time: the keys' value counts
  range_count,       // an exact, disjoint scan within a time range or with kinds: its values counted
  scan_set,          // an exact scan whose keys may list an event twice: its seqs collected
};

// Counts `filters` in one snapshot of `store`. TooExpensive past the walks'
// limits or kDistinctAuthorLimit events; Cancelled when `token` fired (also
// when it fires just as the count ends); Restricted when an id names an event
// `visibility` may not see; or the store's error. Reads only.
Result<CountResult> count_closure(const std::shared_ptr<const Store>& store, const SearchPort* search,
                                  const std::vector<Filter>& filters, const CancelToken& token,
                                  const std::optional<Visibility>& visibility, CountRoute* route = nullptr);

}  // namespace kavro
