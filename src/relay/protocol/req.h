// REQ: checking and opening a subscription, registering it with the live
// threads before any store read, answering its stored part inline or in a
// query task, and writing that answer (stored events, EOSE, the live events
// held meanwhile) before the subscription goes live.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "filter/filter.h"
#include "record/visibility.h"
#include "relay/protocol/dispatch.h"
#include "relay/protocol/req_outcome.h"
#include "runtime/asio.h"

namespace kavro {

struct RelayState;

// Handlers::req: the array's elements after "REQ" are the
// id and the filters. Proceed when the query went to a task; else the
// outcome of the last reply sent.
Awaitable<Outcome> handle_req(ClientSession& s, ConnectionTasks& tasks, Route& route);

// Writes the answer of the subscription opened as `instance`: the events,
// EOSE, the held notices the query did not cover, then the subscription is
// live; or CLOSED when the query failed. Nothing when the subscription was
// closed or replaced meanwhile, or the query was cancelled.
Awaitable<Outcome> answer_req(ClientSession& s, std::shared_ptr<const std::string> instance, QueryOutcome outcome);

// The REQ's query task: runs the stored query on the blocking pool with a
// query permit and counts it in reqs_total/req_seconds_total from `start`,
// whatever came of it. Its answer, applied on the connection's task, calls
// answer_req.
Awaitable<QueryAnswer> run_req_query(std::shared_ptr<RelayState> relay, std::vector<Filter> filters,
                                     std::shared_ptr<const std::string> instance, CancelToken token,
                                     std::optional<Visibility> visibility,
                                     std::chrono::steady_clock::time_point start);

// Starts the task in the connection's set of query tasks.
void spawn_req_query(TaskSet<QueryAnswer>& queries, Awaitable<QueryAnswer> task);

// The fail point a test may set to make the REQ job throw.
constexpr const char* kReqJobFailPoint = "req query job";

}  // namespace kavro
