// The writer's hand-over to the live monitors: its LiveShards seam.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "writer/neighbours.h"

namespace kavro {

class Monitors;

// Forwards each stored batch to monitors_broadcast. Keeps the Monitors alive
// (through `owner`) for as long as the writer holds this.
class MonitorsBroadcast final : public LiveShards {
 public:
  MonitorsBroadcast(std::shared_ptr<void> owner, Monitors& monitors)
      : owner_(std::move(owner)), monitors_(monitors) {}
  void broadcast(std::vector<LiveEntry> entries) override;

 private:
  std::shared_ptr<void> owner_;
  Monitors& monitors_;
};

}  // namespace kavro
