// NIP-77 syncs: NEG-OPEN, NEG-MSG and NEG-CLOSE on the connection's task,
// the choice between answering a step inline and handing it to a query task,
// and the answer step that stores a sync's item list or ends the sync.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/error.h"
#include "filter/filter.h"
#include "negentropy/reconcile.h"
#include "record/visibility.h"
#include "relay/protocol/dispatch.h"
#include "runtime/semaphore.h"

namespace kavro {

class Store;
struct RelayState;

// A NEG-OPEN costing at most this many index values (ids, or values under the
// plan's keys) is answered on the connection's task: 4 x the inline budget,
// 8 times that for an exact scan over headers that cover every record.
inline constexpr uint64_t kNegOpenInlineBudget = 4 * 128;
inline constexpr uint64_t kNegOpenExactHeadersBudget = 8 * kNegOpenInlineBudget;
// A NEG-MSG over at most this many items is reconciled inline.
inline constexpr uint64_t kNegMsgInlineItems = 32 * 128;

// One answered step: the binary reply and the list it was reconciled against.
struct SyncStep {
  std::string reply;
  ReconcileItems items;
};

// The handlers of the three negentropy messages.
Awaitable<Outcome> neg_open(ClientSession& s, ConnectionTasks& tasks, Route& route);
Awaitable<Outcome> neg_msg(ClientSession& s, ConnectionTasks& tasks, Route& route);
Awaitable<Outcome> neg_close(ClientSession& s, ConnectionTasks& tasks, Route& route);

// Applies a step's outcome to the sync `id` identifies: nothing when that
// instance is gone; on success the list is stored (charged against the
// relay-wide budget when the sync first stores one) and NEG-MSG sent; on
// failure the sync is removed and NEG-ERR sent with the reason the error
// gives.
Awaitable<Outcome> answer_sync(ClientSession& s, std::shared_ptr<const std::string> id, Result<SyncStep> outcome);

// ["NEG-ERR", id, reason]
Awaitable<Outcome> send_neg_err(ClientSession& s, std::string_view id, std::string_view reason);

// The jobs of the two query tasks, on the blocking pool; the permit goes back
// when the job returns.
Result<SyncStep> sync_open_job(const Store& store, const Filter& filter, uint64_t maximum,
                               const std::optional<Visibility>& visibility, std::string_view message,
                               const CancelToken& token, SemaphorePermit permit);
Result<SyncStep> sync_msg_job(ReconcileItems items, std::string_view message, SemaphorePermit permit);

// The two query tasks: the job under a query permit, counted in syncs_total
// and sync_seconds_total from `start` whatever came of it; their answer calls
// answer_sync.
Awaitable<QueryAnswer> run_sync_open(std::shared_ptr<RelayState> relay, Filter filter,
                                     std::optional<Visibility> visibility, std::string message,
                                     std::shared_ptr<const std::string> id, CancelToken token,
                                     std::chrono::steady_clock::time_point start);
Awaitable<QueryAnswer> run_sync_msg(std::shared_ptr<RelayState> relay, ReconcileItems items, std::string message,
                                    std::shared_ptr<const std::string> id, CancelToken token);

}  // namespace kavro
