/*
 * Opens a subscription for a REQ and delivers its stored part. handle_req checks the message,
 * replaces any subscription under the same id, registers the new one for live matches and only
 * then has the store read, inline or through a spawned run_req_query. Both ways end in answer_req,
 * which queues the stored events, EOSE and the held notices before the subscription goes live. A
 * shared instance pointer travels with the query, so an answer reaches only the opening it was
 * made for.
 */
#include "relay/protocol/req.h"

#include <span>
#include <stdexcept>
#include <utility>

#include "base/fail_point.h"
#include "json/json.h"
#include "log/log.h"
#include "relay/counters.h"
#include "relay/log_target.h"
#include "relay/protocol/checks.h"
#include "relay/protocol/incoming.h"
#include "relay/protocol/req_job.h"
#include "relay/session/messages.h"
#include "relay/session/query_task.h"
#include "relay/session/send.h"
#include "relay/state.h"
#include "relay/ws/frame.h"
#include "runtime/async.h"
#include "writer/wait_for_writes.h"

namespace kavro {

namespace {


using Clock = std::chrono::steady_clock;


}  // namespace

Awaitable<Outcome> handle_req(ClientSession& s, ConnectionTasks& tasks, Route& route) {
  const std::vector<json::Value>& items = route.message.as_array();
  if (items.size() < 2 || items[1].type() != json::Type::String)
    co_return co_await send_notice(s, "invalid: REQ requires a subscription id");
  const std::string id = items[1].as_string();
  RelayState& relay = *s.relay;
  if (id.empty() || id.size() > relay.settings.max_subid_length)
    co_return co_await send_closed(s, id, "invalid: bad subscription id");

  Result<std::vector<Filter>> checked = check_filters(relay, std::span(items).subspan(2));
  if (!checked) {
    // The CLOSED below names this id, so an earlier subscription under it ends too, though the new
    // one never opened.
    remove_subscription(s, id);
    co_return co_await send_closed(s, id, checked.error().message());
  }
  std::vector<Filter> filters = std::move(checked).value();
  for (const Filter& f : filters) {
    if (AccessVerdict refused = access_verdict(*relay.settings.auth_kinds, f, s.authed)) {
      remove_subscription(s, id);
      co_return co_await refuse_access(s, id, *refused);
    }
  }

  // Reusing an open id takes no new place: with a maximum of 20 and 20 open, one of those ids
  // passes and a new one is refused.
  if (!s.subscriptions.contains(id) && s.subscriptions.size() >= relay.settings.max_subscriptions)
    co_return co_await send_closed(s, id, "error: too many subscriptions");

  // Replacing an entry cancels the earlier query and frees its held notices.
  auto instance = std::make_shared<const std::string>(id);
  s.subscriptions.erase(id);
  auto [it, inserted] = s.subscriptions.emplace(id, SubscriptionEntry(instance, s.cancel.child()));
  it->second.held.emplace();
  // Copied out along with `instance`, so nothing after the wait below depends on `it`.
  const CancelToken token = it->second.cancel.token();

  std::optional<Visibility> visibility = visibility_of(s);
  // From here on every new match is held for the subscription, so nothing
  // stored while the query runs can be missed.
  relay.monitors.register_subscription(s.conn_id, instance, filters, visibility.value_or(Visibility{}));

  // Events of the batch being committed now are either visible to the query
  // or delivered live; the boundary keeps them from coming twice.
  co_await wait_for_writes(relay.store);
  // Started after the wait, so time spent waiting for the writer does not count as REQ time.
  const Clock::time_point start = Clock::now();

  // None hands the REQ to a task; an error is an outcome too and is answered here. The filters are
  // only lent, as the task may still need them.
  if (std::optional<QueryOutcome> inline_outcome = answer_inline(relay, filters, visibility)) {
    if (inline_outcome->ok()) relay_counters().reqs.add_since(start);
    co_return co_await answer_req(s, instance, std::move(*inline_outcome));
  }
  spawn_req_query(tasks.queries, run_req_query(s.relay, std::move(filters), instance, token, std::move(visibility),
                                               start));
  co_return Outcome::proceed;
}

Awaitable<Outcome> answer_req(ClientSession& s, std::shared_ptr<const std::string> instance, QueryOutcome outcome) {
  // Finding the id is not enough: if "a" was closed and opened again, the text matches but the
  // entry holds another pointer, and the old answer is dropped.
  auto it = s.subscriptions.find(*instance);
  // Closed or replaced while the query ran: the answer is no one's.
  if (it == s.subscriptions.end() || it->second.identity != instance) co_return Outcome::proceed;
  if (!outcome.ok()) {
    const Error& e = outcome.error();
    // The token fired because the connection or the relay is ending.
    if (Cancelled::is(e)) co_return Outcome::proceed;
    // Copied because the id is still needed for the reply after the entry is removed.
    const std::string id = it->first;
    if (Restricted::is(e)) {
      remove_subscription(s, id);
      co_return co_await refuse_access(s, id, AccessCode::results_not_visible);
    }
    KLOG(Error, kRelayLog, "query failed: {}", e.one_line());
    relay_counters().error(ErrorSource::query).fetch_add(1, std::memory_order_relaxed);
    remove_subscription(s, id);
    co_return co_await send_closed(s, id, "error: query failed");
  }

  SubscriptionEntry& sub = it->second;
  ReqAnswer& answer = outcome.value();
  sub.boundary = answer.boundary;
  std::vector<LiveNotice> held = sub.held ? std::move(*sub.held) : std::vector<LiveNotice>();
  // Moving the vector out leaves the optional engaged; only the reset ends the holding.
  sub.held.reset();

  const std::string id_json = subscription_id_json(it->first);
  for (const auto& event : answer.events)
    s.outgoing->append_with([&](std::string& out) { append_event_frame(out, id_json, *event); });
  // Gives up this answer's shares in the texts before the flush, which may suspend.
  answer.events.clear();
  s.outgoing->append_text(encode_pair("EOSE", it->first));
  // With a boundary of 100, a stored notice with seq 99 is skipped and one with seq 100 is sent; a
  // notice that is not stored goes out whatever its seq.
  for (const LiveNotice& n : held) {
    // The query had its chance at stored events below the boundary.
    if (!n.event_json || (n.stored && n.seq < answer.boundary)) continue;
    s.outgoing->append_with([&](std::string& out) { append_event_frame(out, id_json, *n.event_json); });
  }
  held.clear();
  // Comes after EOSE and the held notices are queued, and no co_await stands between the lookup
  // above and here, so `sub` stays valid throughout.
  s.relay->monitors.mark_subscription_live(s.conn_id, instance, answer.boundary);
  co_return co_await flush_with_deadline(s);
}

Awaitable<QueryAnswer> run_req_query(std::shared_ptr<RelayState> relay, std::vector<Filter> filters,
                                     std::shared_ptr<const std::string> instance, CancelToken token,
                                     std::optional<Visibility> visibility, Clock::time_point start) {
  // The job may outlive the task (cancelled while it runs), so it owns what it reads.
  auto result = std::make_shared<std::optional<QueryOutcome>>();
  auto inputs = std::make_shared<const std::vector<Filter>>(std::move(filters));
  auto job = [relay, inputs, visibility = std::move(visibility), token, result](SemaphorePermit permit) {
    if (fail_point(kReqJobFailPoint) != 0) throw std::runtime_error("the REQ job failed at its fail point");
    result->emplace(req_query_job(std::move(permit), *relay, *inputs, visibility, token));
  };
  Status ran = co_await run_query_job(*relay, token, std::move(job));
  relay_counters().reqs.add_since(start);
  // The job's result is read only when the run reports success; otherwise the run's error becomes
  // the outcome.
  auto outcome = std::make_shared<QueryOutcome>(ran.ok() ? std::move(**result) : QueryOutcome(std::move(ran).error()));
  relay.reset();
  // Good for one call, since the outcome is moved out. answer_req takes its arguments by value, so
  // its awaitable does not lean on this callable.
  co_return QueryAnswer([instance = std::move(instance), outcome](ClientSession& s) {
    return answer_req(s, instance, std::move(*outcome));
  });
}

void spawn_req_query(TaskSet<QueryAnswer>& queries, Awaitable<QueryAnswer> task) { queries.spawn(std::move(task)); }

}  // namespace kavro
