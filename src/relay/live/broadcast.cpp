/*
 * Turns live entries into the monitors' inputs, with a sequence number only for stored ones, and
 * forwards them as one batch.
 */
#include "relay/live/broadcast.h"

#include <optional>
#include <utility>

#include "relay/live/monitors.h"

namespace kavro {

void MonitorsBroadcast::broadcast(std::vector<LiveEntry> entries) {
  std::vector<LiveInput> items;
  items.reserve(entries.size());
  for (LiveEntry& e : entries) {
    items.push_back({e.stored ? std::optional<uint64_t>(e.seq) : std::nullopt, std::move(e.record)});
  }
  monitors_broadcast(monitors_, std::move(items));
}

}  // namespace kavro
