// The common course of a connection's query tasks (REQ, COUNT, NEG-OPEN,
// NEG-MSG): one permit of the relay's query semaphore, the work on the
// blocking pool, the whole raced against the task's cancellation token.
#pragma once

#include <functional>

#include "base/cancel.h"
#include "base/error.h"
#include "runtime/asio.h"
#include "runtime/semaphore.h"

namespace kavro {

struct RelayState;

// Waits for a permit of relay.queries (first come, first served), then runs
// `job` on the blocking pool with the permit moved into it; the job keeps
// its own result (through what it captures) and returns the permit when it
// ends. Gives ok once the job has returned; Cancelled when `token` fired
// first (already at the call, while waiting for the permit without taking
// one, or while the job ran: the job then runs on until it looks at its own
// token, and its result is dropped); the error "query task panicked: {}"
// (counted in errors_total{source="panic"}) when the job threw. Never throws.
Awaitable<Status> run_query_job(RelayState& relay, const CancelToken& token,
                                std::function<void(SemaphorePermit)> job);

}  // namespace kavro
