// What the live threads hand a connection through its live inbox: the live
// notices of its subscriptions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "relay/signal_queue.h"

namespace kavro {

// A live notice: an event for one subscription, either stored (with its seq)
// or not stored at all (an ephemeral event, seq 0).
struct LiveNotice {
  bool stored = false;
  uint64_t seq = 0;
  std::shared_ptr<const std::string> sub;         // the registration identity, compared by pointer
  std::shared_ptr<const std::string> event_json;  // rendered once, shared by every receiver
};

// The flag is "behind" (the live threads gave up on the connection); the
// counter is "undelivered" (pushed and not yet handled).
using LiveInbox = SignalQueue<LiveNotice>;

}  // namespace kavro
