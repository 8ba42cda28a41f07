// EVENT: reading the event (fast path or general parse), its early checks,
// and what becomes of it on the connection's task: an answer at once (a
// refusal, a duplicate, an intake that takes no more events) or a hand-over
// to intake, whose one answer comes back later through the OK queue.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "event/event.h"
#include "relay/protocol/dispatch.h"
#include "relay/reason.h"
#include "runtime/asio.h"

namespace kavro {

struct Intake;

// The answer an EVENT gets when the relay has no intake to take it.
inline constexpr ReplyText kNoIntake{Reason::error, "error: internal error"};

// Handlers::event: the fast path's event with its id text,
// or the element after "EVENT" (its "id" member, when a non-empty string, as
// the id text; a reader's error as "invalid: {}"); then the early checks and
// accept_event.
Awaitable<Outcome> handle_event(ClientSession& s, ConnectionTasks& tasks, Route& route);

// The event (or the early checks' refusal) answered or handed to intake.
// Every answer given here goes through send_ok, so it is counted; an event
// handed on raises owed_oks, and the loop reads no more once 64 are owed.
Awaitable<Outcome> accept_event(ClientSession& s, ConnectionTasks& tasks, std::string id, Result<Event> checked);

}  // namespace kavro
