// The preparers' async forms, for tasks (the plugin path): one request whose
// reply is an awaitable one-shot, awaited without holding a thread. Only async translation units include this.
#pragma once

#include <memory>

#include "relay/intake/preparers.h"
#include "runtime/asio.h"

namespace kavro {

// Submits the event with these flags and awaits its answer. A closed queue,
// or a request dropped unanswered, is Refused "error: shutting down".
Awaitable<Prepared> prepare_event(std::shared_ptr<Preparers> preparers, Event event, bool verify, bool encode);
// Verify on, encode off: Verified or Refused.
Awaitable<Prepared> check_event(std::shared_ptr<Preparers> preparers, Event event);
// Encode on, verify as asked: Encoded or Refused.
Awaitable<Prepared> encode_event(std::shared_ptr<Preparers> preparers, Event event, bool verify);

}  // namespace kavro
