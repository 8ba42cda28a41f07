// The serve command's body: the opened database becomes a running relay,
// which runs until the shutdown token fires and then stops in order.
#pragma once

#include <memory>

#include "base/error.h"
#include "config/config.h"
#include "runtime/asio.h"

namespace kavro {

class Runtime;
class Store;

// The caller holds the database lock and opened the store, and keeps the lock
// until this returns. Success once "shut down" has been logged. A start-up
// error returns at once, before the relay core is built (the search indexer,
// when started, joined); after it, the stop sequence runs first (without the
// "shut down" line), so no thread of the core or the indexer outlives the call.
Awaitable<Status> run_serve(Runtime& rt, Config settings, std::shared_ptr<Store> store);

}  // namespace kavro
