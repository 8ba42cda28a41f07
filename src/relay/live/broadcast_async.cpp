/*
 * Sends one shared batch to the shards in turn from a coroutine. A try at a full channel completes
 * only when the channel calls back, and that merely means try again, so the loop repeats until the
 * result is no longer full; later shards wait meanwhile.
 */
#include "relay/live/broadcast_async.h"

#include <functional>
#include <memory>
#include <utility>

namespace kavro {

namespace {

// One try at the shard's channel; when it was full, returns once room may
// have come (the caller tries again).
Awaitable<LiveChannel::TrySend> try_send(LiveChannel& channel, const std::shared_ptr<const LiveBatch>& batch) {
  auto init = [&channel, batch](auto handler) {
    // The handler may be move-only, so it is shared to let `resume` be copied into the channel's
    // callback.
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    auto resume = [h](LiveChannel::TrySend r) {
      auto ex = asio::get_associated_executor(*h);
      // Posting makes the coroutine continue on its own executor, never inside the channel's call.
      asio::post(ex, [h, r]() mutable { std::move (*h)(r); });
    };
    const LiveChannel::TrySend r = channel.send_or_call_back(batch, [resume] { resume(LiveChannel::TrySend::full); });
    // When the channel is full, the callback completes the handler; doing it here too would
    // complete it twice.
    if (r != LiveChannel::TrySend::full) resume(r);
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(LiveChannel::TrySend)>(std::move(init),
                                                                                           asio::use_awaitable);
}

}  // namespace

Awaitable<void> monitors_broadcast_async(Monitors& monitors, std::vector<LiveInput> items) {
  if (items.empty()) co_return;
  const std::shared_ptr<const LiveBatch> batch = make_live_batch(std::move(items));
  for (size_t i = 0; i < monitors.size(); ++i) {
    MonitorShard& shard = monitors.shard(i);
    live_queue_gauge().fetch_add(1, std::memory_order_relaxed);
    shard.batches_sent.fetch_add(1, std::memory_order_relaxed);
    LiveChannel::TrySend r = LiveChannel::TrySend::full;
    while (r == LiveChannel::TrySend::full) r = co_await try_send(shard.channel, batch);
    if (r == LiveChannel::TrySend::closed) {
      live_queue_gauge().fetch_sub(1, std::memory_order_relaxed);
      shard.batches_sent.fetch_sub(1, std::memory_order_relaxed);
    }
  }
}

}  // namespace kavro
