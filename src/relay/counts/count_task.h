// A COUNT that the connection could not answer on the spot: shared with
// identical COUNTs, counted on the blocking pool under a query permit,
// stopped by the connection's token, counted in counts_total and
// count_seconds_total whatever came of it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "filter/filter.h"
#include "record/visibility.h"
#include "relay/session/send.h"
#include "relay/session/tasks.h"
#include "runtime/asio.h"

namespace kavro {

struct RelayState;

// One count as a blocking job: a permit of the relay's query semaphore, then
// the count in one snapshot of the store. Cancelled when the token fires
// first (the job then runs on until it looks at the token itself).
Awaitable<Result<CountResult>> count_blocking(RelayState& relay, std::shared_ptr<const std::vector<Filter>> filters,
                                              std::optional<Visibility> visibility, const CancelToken& token);

// The whole COUNT task: `start` is when the dispatcher began handling the
// COUNT. Ends with the query id and the count or the error to answer with.
Awaitable<std::pair<std::string, Result<CountResult>>> run_count(std::string query_id, std::vector<Filter> filters,
                                                                 std::chrono::steady_clock::time_point start,
                                                                 std::shared_ptr<RelayState> relay, CancelToken token,
                                                                 std::optional<Visibility> visibility);

// run_count as the connection's query task: its answer, applied on the
// connection's task, is answer_count's reply.
Awaitable<QueryAnswer> count_task(std::string query_id, std::vector<Filter> filters,
                                  std::chrono::steady_clock::time_point start, std::shared_ptr<RelayState> relay,
                                  CancelToken token, std::optional<Visibility> visibility);

}  // namespace kavro
