// COUNT: the query id and the filters checked, the protected kinds refused,
// then a count at once from the indexes within a small budget, or a COUNT
// task that shares, counts on the blocking pool and answers when it ends.
// Opens no subscription.
#pragma once

#include <cstdint>

#include "relay/protocol/dispatch.h"
#include "runtime/asio.h"

namespace kavro {

// Index values the connection's task may count for one COUNT: eight times a
// REQ's inline budget.
inline constexpr uint64_t kInlineCountBudget = 1024;

// Handlers::count: the array's elements after "COUNT" are
// the query id and the filters. Proceed when a task was started; else the
// outcome of the reply sent.
Awaitable<Outcome> handle_count(ClientSession& s, ConnectionTasks& tasks, Route& route);

}  // namespace kavro
