// The live broadcast as a task awaits it. Only async translation units include this.
#pragma once

#include <vector>

#include "relay/live/monitors.h"
#include "runtime/asio.h"

namespace kavro {

// monitors_broadcast for a task: each shard in order, counted in live_queue,
// waiting for room in a full shard's channel without holding the thread; a
// shard whose channel is closed gets nothing and its count is taken back.
Awaitable<void> monitors_broadcast_async(Monitors& monitors, std::vector<LiveInput> items);

}  // namespace kavro
