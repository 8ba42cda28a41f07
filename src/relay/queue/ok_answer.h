// What other threads hand a connection through its two shared queues: the
// answers to its EVENTs (OkQueue) and the live notices of its subscriptions
// (LiveInbox).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "relay/queue/signal_queue.h"

namespace kavro {

// One answer to a client's EVENT, sent as ["OK", id, accepted, message].
struct OkAnswer {
  std::string id;       // the event id text as the client sent it
  std::string message;  // "duplicate: ...", "error: ...", "invalid: ...", or empty
  bool accepted = false;
  // The write-policy plugin answered "shadowReject": counted apart and sent
  // with no AUTH challenge, whatever its message.
  bool shadow_rejected = false;

  // Accepted, with no message or a "duplicate: ..." one.
  static OkAnswer accept(std::string id, std::string message = {}) {
    return made(std::move(id), std::move(message), true, false);
  }
  // Refused, with its reason ("invalid: ...", "error: ...", ...).
  static OkAnswer refuse(std::string id, std::string message) {
    return made(std::move(id), std::move(message), false, false);
  }
  // The plugin's "shadowReject": answered as accepted, not stored.
  static OkAnswer shadow_reject(std::string id, std::string message) {
    return made(std::move(id), std::move(message), true, true);
  }
  // Accepted or refused as a writer's outcome decided it.
  static OkAnswer of(std::string id, bool accepted, std::string message) {
    return accepted ? accept(std::move(id), std::move(message)) : refuse(std::move(id), std::move(message));
  }

 private:
  static OkAnswer made(std::string id, std::string message, bool accepted, bool shadow) {
    OkAnswer a;
    a.id = std::move(id);
    a.message = std::move(message);
    a.accepted = accepted;
    a.shadow_rejected = shadow;
    return a;
  }
};

// The counter counts pushes.
using OkQueue = SignalQueue<OkAnswer>;

// Raises the counter, appends the answer and wakes the connection.
inline void push_ok(OkQueue& q, OkAnswer answer) {
  q.counter().fetch_add(1, std::memory_order_relaxed);
  q.push(std::move(answer));
}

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
