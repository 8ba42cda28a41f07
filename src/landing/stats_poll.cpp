#include "landing/stats_poll.h"

#include "landing/stats.h"
#include "runtime/async.h"

namespace kavro {

Awaitable<std::optional<Result<std::string>>> poll_stats(Runtime& rt, std::shared_ptr<Store> store,
                                                         std::shared_ptr<StatsCache> cache) {
  using Answer = std::optional<Result<std::string>>;
  if (auto text = cache->fresh()) co_return Answer(*text);
  SemaphorePermit turn = co_await acquire(cache->refresh_turn());
  if (auto text = cache->fresh()) co_return Answer(*text);
  auto read = [store, cache] { return read_stats(*store, *cache); };
  Answer result = co_await run_blocking(rt, std::move(read));
  co_return result;
}

}  // namespace kavro
