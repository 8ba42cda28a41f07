// The sharing course of one COUNT: the table's entry for the request's key,
// its cell read or filled, the entry dropped again after a quick or failed
// count. The count itself is handed in, so that it can be anything that
// yields a CountResult.
#pragma once

#include <functional>
#include <span>

#include "base/cancel.h"
#include "base/error.h"
#include "relay/counts/shared_counts.h"
#include "runtime/asio.h"

namespace kavro {

using CountRun = std::function<Awaitable<Result<CountResult>>()>;

// Counts `filters` with `count`, shared with identical requests through
// `table` unless a filter has ids (then counted directly, nothing stored).
// A request that takes a value another request made or kept adds 1 to
// counts_shared_total. The token ends a wait for the cell with Cancelled;
// `count` is expected to look at the same token itself.
Awaitable<Result<CountResult>> count_with_sharing(SharedCounts& table, std::span<const Filter> filters,
                                                  const CancelToken& token, CountRun count);

}  // namespace kavro
