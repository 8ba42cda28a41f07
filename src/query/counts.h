// Counting what filters match: from the number of values under index keys,
// from range counts over index values, and from the HyperLogLog registers the
// store keeps per tags key; the sets of matching seqs the counts that can't
// be read off the indexes need; and the engagement counters of one event or
// address.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "filter/filter.h"
#include "hll/hll.h"
#include "query/count_result.h"
#include "query/count_scans.h"
#include "query/plan.h"
#include "record/visibility.h"

namespace kavro {

class SearchPort;

// How count_filter answered.
enum class FastCountRoute : uint8_t {
  value_counts,  // the value counts of the scan's keys
  range_count,   // the scan's values walked between since and until
};

// The COUNT fast path for the filters of one COUNT: an answer when there is
// one filter (not `never`, no ids, no search) whose plan is exact and
// disjoint, costing at most `budget` index values (a count read off the
// keys' value counts costs nothing whatever they hold; registers stored in
// `hll` cost nothing, missing ones the values of their key); none (not
// answerable here) for anything else; or the store's error. Only a
// `first_tag` filter over the tags table with no time bound gets registers.
// `route`, when given, says how an answer was reached.
Result<std::optional<CountResult>> count_filter(const Store& store, const std::vector<Filter>& filters,
                                                uint64_t budget, FastCountRoute* route = nullptr);

// The registers of a tags scan read off the indexes: the register-wise
// maximum of every key's stored registers (a stored value of another length
// than 256 bytes counts as zeros), computed from the key's values where none
// are stored; all zero for a scan without keys.
LmdbResult<Hll> index_registers(const Store& store, Txn& txn, const Scan& scan);

// The registers of the authors of the live events among the seqs, each
// author fed at the offset of `tag_value` (the filter's first tag value as
// written).
LmdbResult<Hll> hll_of_seqs(const Store& store, Txn& txn, std::string_view tag_value, const MatchSet& seqs);

// The number of events of the kinds that carry the tag (value in key form),
// from the tags index's value counts.
LmdbResult<uint64_t> count_tag_references(const Store& store, Txn& txn, std::string_view tag_name,
                                          std::string_view tag_value, const std::vector<uint16_t>& kinds);

// What a zap names: an event by its id, or an address by its text (kind:pubkey:d).
using ZapTarget = std::variant<std::array<uint8_t, 32>, std::string>;

// The key of a zap target in the zaps table: the event id, or the SHA-256 of
// "zaps of address " followed by the address text.
std::string zap_target_key(const ZapTarget& target);

// The six engagement rows of one event (tag name "e", its id in key form) or
// one address (tag name "a"), in this order: comment_cnt (kinds 1 and 1111),
// quote_cnt ("q" from kind 1), repost_cnt (kinds 6 and 16), reaction_cnt
// (kind 7), zap_cnt and zap_amount (in sats, rounded down, saturated) of the
// target's zap totals (both 0 unless stored as 24 bytes).
using EngagementRows = std::vector<std::pair<std::string_view, uint64_t>>;
LmdbResult<EngagementRows> engagement_counters(const Store& store, Txn& txn, std::string_view tag_name,
                                               std::string_view tag_value, const ZapTarget& target);

// The most distinct candidates a scan that isn't exact may check against
// their records in one count.
inline constexpr uint64_t kCountCandidateLimit = 100'000;

// How collect_matching_seqs reached its seqs.
enum class MatchRoute : uint8_t {
  ids,           // each id looked up and its live record tested
  search,        // search words: the search index's hits and the events it lacks
  exact_scan,    // the plan's index values, no record read
  checked_scan,  // the plan's candidates tested on their live records
};

// Adds to `set` the seqs of the stored events the filter (not `never`)
// matches: the live ones for ids and for a plan that isn't exact, every
// indexed one (expired and queue-hidden events too) for an exact plan; for
// search words without ids, the live, current ones `search_index` finds
// (none without an index; the token isn't looked at there, and the
// visibility isn't applied: the filter's hidden kinds keep protected kinds
// out). TooExpensive past kCountWalkLimit values, kCountCandidateLimit
// candidates or the index's hit bound, Cancelled when the token fired,
// Restricted when an id names an event `visibility` (null: every event is
// visible) may not see, or the store's or the index's error; the set then
// holds part of the answer. `route`, when given, says which way was taken.
Status collect_matching_seqs(const Store& store, Txn& txn, const SearchPort* search_index, const Filter& filter,
                             const Visibility* visibility, const CancelToken& token, MatchSet& set,
                             MatchRoute* route = nullptr);

}  // namespace kavro
