// What intake hands a connection through its OK queue: the answers to its
// EVENTs.
#pragma once

#include <atomic>
#include <string>
#include <utility>

#include "relay/signal_queue.h"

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

}  // namespace kavro
