// A poll of the status document from a request task.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "runtime/asio.h"

namespace kavro {

class Runtime;
class Store;
class StatsCache;

// A text less than a second old is answered at once, from the cache's slot;
// else the poll waits for its turn (on its task) and, unless the poll before
// it left a fresh text, runs read_stats on the blocking pool. None: the
// blocking task itself failed.
Awaitable<std::optional<Result<std::string>>> poll_stats(Runtime& rt, std::shared_ptr<Store> store,
                                                         std::shared_ptr<StatsCache> cache);

}  // namespace kavro
