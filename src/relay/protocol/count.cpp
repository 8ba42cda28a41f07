/*
 * Answers a COUNT message. The id and the filters are checked first, and a refusal is sent before
 * anything is counted. Then it waits for writes and tries an inline count within a budget; only
 * when that comes back without a result does a spawned task take over the filters and the start
 * time.
 */
#include "relay/protocol/count.h"

#include <chrono>
#include <span>
#include <utility>
#include <vector>

#include "json/json.h"
#include "query/counts.h"
#include "relay/counters.h"
#include "relay/counts/count_task.h"
#include "relay/protocol/checks.h"
#include "relay/session/send.h"
#include "relay/state.h"
#include "writer/wait_for_writes.h"

namespace kavro {
namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

Awaitable<Outcome> handle_count(ClientSession& s, ConnectionTasks& tasks, Route& route) {
  const std::vector<json::Value>& items = route.message.as_array();
  if (items.size() < 2 || items[1].type() != json::Type::String)
    co_return co_await send_notice(s, "invalid: COUNT requires a query id");
  const std::string id = items[1].as_string();
  RelayState& relay = *s.relay;
  if (id.empty() || id.size() > relay.settings.max_subid_length)
    co_return co_await send_reason(s, "CLOSED", id, "invalid: bad query id");

  // A COUNT touches no subscription, also one under the same id.
  Result<std::vector<Filter>> checked = check_filters(relay, std::span(items).subspan(2));
  if (!checked) co_return co_await send_reason(s, "CLOSED", id, checked.error().message());
  std::vector<Filter> filters = std::move(checked).value();
  // One refused filter refuses the whole COUNT, even if the others may run.
  for (const Filter& f : filters) {
    if (AccessVerdict refused = access_verdict(*relay.settings.auth_kinds, f, s.authed))
      co_return co_await refuse_access(s, id, *refused);
  }

  co_await wait_for_writes(relay.store);
  // Taken after the wait, so the recorded time leaves out waiting for writes.
  const Clock::time_point start = Clock::now();

  Result<std::optional<CountResult>> quick = count_filter(relay.store, filters, kInlineCountBudget);
  // Named: g++ 12 may destroy a temporary made inside co_await twice.
  std::optional<Result<CountResult>> answer;
  // An empty optional matches neither branch: answer stays unset and the count moves to a task.
  if (!quick) {
    // A failure of the inline count is answered but not counted.
    answer.emplace(std::move(quick).error());
  } else if (*quick) {
    relay_counters().counts.add_since(start);
    answer.emplace(std::move(**quick));
  }
  if (answer) co_return co_await answer_count(s, id, std::move(*answer));
  // The task gets the connection's rights as they stand now, since it outlives this call.
  tasks.queries.spawn(count_task(id, std::move(filters), start, s.relay, s.cancel, visibility_of(s)));
  co_return Outcome::proceed;
}

}  // namespace kavro
