/*
 * Turns a client's text into a Route and acts on it. Text longer than kInlineParseLimit is parsed
 * on the blocking pool, shorter text on the connection's own task. A route with a notice ends in
 * that NOTICE, a CLOSE is carried out here, and the rest goes through the relay's handler table,
 * the handler's outcome being passed back to the caller.
 */
#include "relay/protocol/dispatch.h"

#include <utility>

#include "json/json.h"
#include "log/log.h"
#include "relay/log_target.h"
#include "relay/protocol/incoming.h"
#include "relay/session/send.h"
#include "relay/state.h"

namespace kavro {

namespace {


// Parsed on the blocking pool, a few at a time. A parse job that failed
// leaves the message unparsable.
Awaitable<Route> route_long_message(ClientSession& s, std::string text) {
  // Held until the coroutine returns, so the slot covers the parse and the routing of its result.
  SemaphorePermit permit = co_await acquire(s.relay->long_parses);
  auto parse = [t = std::move(text)] { return json::parse(t); };
  auto parsed = co_await run_blocking(s.relay->runtime, std::move(parse));
  if (!parsed) co_return route_parsed(Error("the parse job failed"));
  co_return route_parsed(std::move(*parsed));
}

const Handlers::Handler* handler_of(const Handlers& handlers, MessageType type) {
  switch (type) {
    case MessageType::req: return &handlers.req;
    case MessageType::count: return &handlers.count;
    case MessageType::event: return &handlers.event;
    case MessageType::auth: return &handlers.auth;
    case MessageType::neg_open: return &handlers.neg_open;
    case MessageType::neg_msg: return &handlers.neg_msg;
    case MessageType::neg_close: return &handlers.neg_close;
    // CLOSE has no slot in the table; dispatch_message deals with it before looking here.
    case MessageType::close: break;
  }
  return nullptr;
}

}  // namespace

Awaitable<Outcome> dispatch_message(ClientSession& s, ConnectionTasks& tasks, std::string text) {
  Route route;
  if (text.size() > kInlineParseLimit) {
    route = co_await route_long_message(s, std::move(text));
  } else {
    route = route_message(text);
  }
  // Drops the text before a handler can suspend with it still held in this frame.
  text = std::string();
  if (route.notice) co_return co_await send_notice(s, *route.notice);
  if (route.type == MessageType::close) {
    remove_subscription(s, route.message.as_array()[1].as_string());
    co_return Outcome::proceed;
  }
  const Handlers::Handler* h = handler_of(s.relay->handlers, route.type);
  if (h == nullptr || !*h) {
    KLOG(Debug, kRelayLog, "no handler takes {} messages yet", message_type_name(route.type));
    co_return Outcome::proceed;
  }
  co_return co_await (*h)(s, tasks, route);
}

}  // namespace kavro
