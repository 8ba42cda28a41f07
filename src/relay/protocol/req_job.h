// Reading the stored part of a REQ: on the blocking pool for any REQ (the
// query task's job), or on the connection's task for a cheap one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "base/cancel.h"
#include "filter/filter.h"
#include "record/visibility.h"
#include "relay/protocol/req_outcome.h"
#include "runtime/semaphore.h"

namespace kavro {

struct RelayState;
class Store;
class Txn;
struct StoredMatch;

// How the REQ query task runs a filter with ids or a search (or the plain
// filter under one) in its snapshot: run_search_filter (query/ranked.h) with
// the relay's search index in the relay.
using SearchRun = std::function<Result<std::vector<StoredMatch>>(Txn& txn, const Filter& filter, uint64_t limit)>;

// The most week-long windows a search sorted by hot reaches back over.
inline constexpr int kMaxHotWindows = 52;

// The REQ query task's answer at `now`: one snapshot, each filter in order
// (the token looked at before each, before each earlier window of a search
// sorted by hot, and at the end), its stored events by the plan path or by
// `search`, then, with nip85 on and the relay's key pair set, the NIP-85
// assertions the filter asks for in the room its limit leaves, each
// assertion delivered once per REQ. Cancelled, Restricted or a store error
// in place of any partial answer.
QueryOutcome run_req_query(const RelayState& relay, const std::vector<Filter>& filters,
                           const std::optional<Visibility>& visibility, const CancelToken& token,
                           const SearchRun& search, uint32_t now);

// The REQ query task's job: one snapshot of the store, every checked filter
// run with an examine budget of 100000, the results in answer order. Fails
// with Cancelled when `token` fired, Restricted when a result may not be
// seen, or a store error. The permit is returned when the job ends.
QueryOutcome req_query_job(SemaphorePermit permit, const RelayState& relay, const std::vector<Filter>& filters,
                           const std::optional<Visibility>& visibility, const CancelToken& token);

// The same outcome for a REQ whose stored part costs at most
// RelayState::kInlineBudget index entries; none (declined) for any other,
// which then goes to the query task.
std::optional<QueryOutcome> answer_inline(const RelayState& relay, const std::vector<Filter>& filters,
                                          const std::optional<Visibility>& visibility);

}  // namespace kavro
