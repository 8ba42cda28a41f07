#include "landing/stats_poll.h"

#include <utility>

#include "landing/stats.h"
#include "runtime/async.h"

namespace kavro {

Awaitable<std::optional<Result<std::string>>> poll_stats(Runtime& rt, std::shared_ptr<Store> store,
                                                         std::shared_ptr<StatsCache> cache) {
  using Answer = std::optional<Result<std::string>>;
  if (auto text = cache->fresh()) co_return Answer(*text);
  // Each awaitable is named before it is awaited: g++ 12 may destroy a
  // temporary of a co_await expression twice.
  auto wait_turn = acquire(cache->refresh_turn());
  SemaphorePermit turn = co_await std::move(wait_turn);
  if (auto text = cache->fresh()) co_return Answer(*text);
  auto read = [store, cache] { return read_stats(*store, *cache); };
  auto blocking = run_blocking(rt, std::move(read));
  Answer result = co_await std::move(blocking);
  co_return result;
}

}  // namespace kavro
