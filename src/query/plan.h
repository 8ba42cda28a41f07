// Query planning: a filter turned into one scan of one index table under a
// list of keys, the cheapest by an exact count of their values; and the two
// index reads planning and the exhaustive scans use, the distinct keys under
// a prefix and one key's values between two bounds. All read LMDB together
// with the memtable layers the transaction pinned.
#pragma once

#include <absl/functional/function_ref.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "filter/filter.h"
#include "lmdb/lmdb.h"

namespace kavro {

class Store;

// One scan of one index table. Index values begin with created_at u32
// big-endian then the seq's 48 bits big-endian (10 bytes); `authors` values
// add the kind u16 big-endian.
struct Scan {
  // Complete keys of `table`, in the order they were built; the walk merges
  // them newest first, so the order does not matter to it.
  std::vector<std::string> keys;
  // Only on the authors scan of a filter with kinds: a value whose kind
  // (bytes 10..12) is not listed is skipped. Sorted.
  std::optional<std::vector<uint16_t>> kinds;
  Table table;
  // Every value yielded within since..until names an event matching the
  // whole filter: records need no test.
  bool exact = false;
  // No event is listed under two of the keys: counts may add the keys' values.
  bool disjoint = true;
};

// The plan of one filter is exactly one scan.
using QueryPlan = Scan;

// The facet keys that belong to a search condition: those at or after
// `start` that begin with `prefix`.
struct FacetKeyRange {
  std::string start;
  std::string prefix;
};

// None when the condition can't be answered by a facet scan. `indexed_tags`:
// the store's sorted multi-letter tag names.
std::optional<FacetKeyRange> encode_filter_value_key(const SearchCondition& condition,
                                                     const std::vector<std::string>& indexed_tags);

// The plan of a filter within the transaction's snapshot. Looks at `ids`
// only to keep such filters off the direct address plan; ignores since,
// until, limit and `never` (callers bound the walk and don't plan filters
// that match nothing). Errors are those of counting or listing keys.
LmdbResult<QueryPlan> run_filter_plan(const Store& store, Txn& txn, const Filter& filter);

// The sum of the value counts of the scan's keys (saturating), stopping as
// soon as it reaches `bound`.
LmdbResult<uint64_t> scan_cost_upto(Txn& txn, const Scan& scan, uint64_t bound);

// How many index values a run of the plan for at most `limit` events looks
// at, as far as the keys' value counts tell: their sum, counted no further
// than the first key that takes it past `budget` (a result above `budget`
// says only that), and for an exact plan no more than `limit`.
LmdbResult<uint64_t> estimate_plan_cost(Txn& txn, const QueryPlan& plan, uint64_t limit, uint64_t budget);

// The distinct keys k of the table with start <= k that begin with `prefix`,
// sorted (bytewise, shorter first), each once; a key whose LMDB values the
// layers have all deleted is still listed.
LmdbResult<std::vector<std::string>> list_index_keys(Txn& txn, Table table, std::string_view start,
                                                     std::string_view prefix);

// Calls visit with each value v under `key` with start <= v <= end (compared
// on the bounds' first 10 bytes), ascending, each once. Values visited before
// an error stay visited.
LmdbStatus walk_key_values(Txn& txn, Table table, std::string_view key, std::string_view start,
                           std::string_view end, absl::FunctionRef<void(std::string_view)> visit);
// A bound of a walk between two seconds: created_at u32 big-endian, then
// `fill` for the seq's 6 bytes ('\x00' from a second, '\xff' up to one).
std::string second_bound(uint32_t created_at, char fill);

// The same walk, ended early (without an error) once visit returns false.
LmdbStatus walk_key_values_while(Txn& txn, Table table, std::string_view key, std::string_view start,
                                 std::string_view end, absl::FunctionRef<bool(std::string_view)> visit);

}  // namespace kavro
