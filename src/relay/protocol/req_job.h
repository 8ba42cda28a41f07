// Reading the stored part of a REQ: on the blocking pool for any REQ (the
// query task's job), or on the connection's task for a cheap one.
#pragma once

#include <cstdint>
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
