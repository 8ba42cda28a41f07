/*
 * Settles an EVENT on the connection's task: handle_event takes the event and its id from the
 * route, runs the early checks and passes the event or error to accept_event. That either sends an
 * OK at once or leaves one to come, through the OK queue or from a finished plugin task.
 */
#include "relay/protocol/event.h"

#include <utility>

#include "log/log.h"
#include "relay/intake/plugin_intake.h"
#include "relay/intake/ticket.h"
#include "relay/log_target.h"
#include "relay/protocol/event_checks.h"
#include "relay/protocol/event_parse.h"
#include "relay/reason.h"
#include "relay/session/send.h"
#include "relay/state.h"

namespace kavro {

Awaitable<Outcome> accept_event(ClientSession& s, ConnectionTasks& tasks, std::string id, Result<Event> checked) {
  std::optional<OkAnswer> now;
  if (!checked) {
    now = OkAnswer::refuse(std::move(id), reason_of(checked.error()), checked.error().message());
  } else if (const Intake* intake = s.relay->intake.get()) {
    if (!intake->plugin) {
      now = accept_with_ticket(*intake, std::move(id), std::move(checked).value(), s.oks);
    } else if (is_already_stored(*intake->writer.store(), *checked)) {
      now = OkAnswer::accept(std::move(id), kAlreadyHave);
    } else {
      // Its own task: one slow answer of the plugin holds back only this OK.
      tasks.events.spawn(
          accept_with_plugin(s.relay, s.relay->intake, std::move(id), std::move(checked).value(), s.authed, s.addr));
      // The spawned task itself counts towards the loop's limit of events in progress, so owed_oks
      // is not raised as well.
      co_return Outcome::proceed;
    }
  } else {
    KLOG(Error, kRelayLog, "an EVENT came but the relay has no intake to take it");
    now = OkAnswer::refuse(std::move(id), kNoIntake);
  }
  // No answer yet means the ticket path took the event and its OK comes through s.oks; the loop
  // lowers the count as it pops answers.
  if (!now) {
    ++s.owed_oks;
    co_return Outcome::proceed;
  }
  co_return co_await send_ok(s, *now);
}

Awaitable<Outcome> handle_event(ClientSession& s, ConnectionTasks& tasks, Route& route) {
  std::string id;
  Result<Event> checked = Error("");
  if (route.fast_event) {
    id = std::move(route.event_id_text);
    checked = std::move(*route.fast_event);
    route.fast_event.reset();
  } else {
    const json::Value& element = route.message.as_array().at(1);
    id = event_id_text(element);
    checked = event_from_element(element);
    // Wrapped as a refusal, so that accept_event can take a reason from it.
    if (!checked) checked = refusal(Reason::invalid, checked.error().message());
  }
  // An event that could not be read skips the checks and keeps its error.
  if (checked) checked = early_event_checks(s, std::move(checked).value());
  co_return co_await accept_event(s, tasks, std::move(id), std::move(checked));
}

}  // namespace kavro
