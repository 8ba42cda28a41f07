// What intake hands a connection through its OK queue: the answers to its
// EVENTs.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "relay/reason.h"
#include "relay/signal_queue.h"

namespace kavro {

// The relay's own failures to take an event, as clients read them. The kind
// is what the relay decides and counts by; the text is only what it sends.
inline constexpr const char* kShuttingDown = "error: shutting down";
inline constexpr const char* kStoreFailed = "error: failed to store event";

// The OK text of a failure of the relay's own: kShuttingDown for
// shutting_down, kStoreFailed for any other kind (store_failed, the writer's
// own failures).
constexpr std::string_view failure_text(ErrorKind kind) {
  return kind == ErrorKind::shutting_down ? kShuttingDown : kStoreFailed;
}

// One answer to a client's EVENT, sent as ["OK", id, accepted, message].
struct OkAnswer {
  std::string id;       // the event id text as the client sent it
  std::string message;  // "duplicate: ...", "error: ...", "invalid: ...", or empty
  bool accepted = false;
  // The write-policy plugin answered "shadowReject": counted apart and sent
  // with no AUTH challenge, whatever its message.
  bool shadow_rejected = false;
  // A failure of the relay's own (shutting_down, store_failed), whose text is
  // failure_text's; `other` for every other answer.
  ErrorKind failure = ErrorKind::other;
  // What the message says, as the answer is counted and challenged by.
  Reason reason = Reason::other;

  // Accepted, with no message.
  static OkAnswer accept(std::string id) { return made(std::move(id), {}, Reason::other, true, false); }
  // Accepted with a "duplicate: ..." message.
  static OkAnswer accept(std::string id, ReplyText text) {
    return made(std::move(id), std::string(text.text), text.reason, true, false);
  }
  // Refused, with its reason ("invalid: ...", "error: ...", ...).
  static OkAnswer refuse(std::string id, ReplyText text) {
    return made(std::move(id), std::string(text.text), text.reason, false, false);
  }
  static OkAnswer refuse(std::string id, Reason reason, std::string message) {
    return made(std::move(id), std::move(message), reason, false, false);
  }
  // The plugin's "shadowReject": answered as accepted, not stored.
  static OkAnswer shadow_reject(std::string id, Reason reason, std::string message) {
    return made(std::move(id), std::move(message), reason, true, true);
  }
  // Refused for a failure of the relay's own; `other` counts as store_failed.
  static OkAnswer failed(std::string id, ErrorKind kind) {
    if (kind == ErrorKind::other) kind = ErrorKind::store_failed;
    OkAnswer a = made(std::move(id), std::string(failure_text(kind)), Reason::error, false, false);
    a.failure = kind;
    return a;
  }
  // Accepted or refused as a writer's outcome decided it.
  static OkAnswer of(std::string id, bool accepted, ReplyText text) {
    return made(std::move(id), std::string(text.text), text.reason, accepted, false);
  }

 private:
  static OkAnswer made(std::string id, std::string message, Reason reason, bool accepted, bool shadow) {
    OkAnswer a;
    a.id = std::move(id);
    a.message = std::move(message);
    a.reason = reason;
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
