// Client message dispatch: one text message from a client becomes the
// relay's action. Malformed messages are answered here with a NOTICE; CLOSE is
// handled here; the other types go to their handlers.
#pragma once

#include <functional>
#include <string>

#include "relay/protocol/route.h"
#include "relay/session/session.h"
#include "relay/session/tasks.h"
#include "runtime/asio.h"

namespace kavro {

// The handlers of the recognised types. An empty one logs the message's type
// at DEBUG and does nothing else.
struct Handlers {
  using Handler = std::function<Awaitable<Outcome>(ClientSession&, ConnectionTasks&, Route&)>;
  Handler req, count, event, auth, neg_open, neg_msg, neg_close;
};

// Handles one text message; the outcome is that of the last reply sent, or
// proceed when nothing was sent.
Awaitable<Outcome> dispatch_message(ClientSession& s, ConnectionTasks& tasks, std::string text);

}  // namespace kavro
