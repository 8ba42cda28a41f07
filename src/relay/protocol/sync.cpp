#include "relay/protocol/sync.h"

#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "base/text.h"
#include "json/json.h"
#include "log/log.h"
#include "query/plan.h"
#include "query/sync_items.h"
#include "relay/counters.h"
#include "relay/log_target.h"
#include "relay/protocol/checks.h"
#include "relay/protocol/neg_payload.h"
#include "relay/session/messages.h"
#include "relay/session/query_task.h"
#include "relay/session/send.h"
#include "relay/state.h"
#include "store/store.h"
#include "writer/wait_for_writes.h"

namespace kavro {

namespace {

using Clock = std::chrono::steady_clock;

static_assert(kNegOpenInlineBudget == 4 * RelayState::kInlineBudget);
static_assert(kNegMsgInlineItems == 32 * RelayState::kInlineBudget);
constexpr std::string_view kTooManyEvents = "blocked: too many events to sync";

std::string bytes_text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The sorted, shared list reconciled against, from the collected items.
ReconcileItems reconcile_items_of(const std::vector<NegentropyItem>& items) {
  std::vector<ReconcileItem> list;
  list.reserve(items.size());
  for (const NegentropyItem& it : items) list.push_back({it.id, it.created_at});
  return make_reconcile_items(std::move(list));
}

Result<SyncStep> reconcile_step(ReconcileItems items, std::string_view message) {
  Reconciler r{items, kNegentropyFrameSizeLimit};
  auto reply = reconcile(r, message);
  if (!reply) return std::move(reply).error();
  return SyncStep{std::move(reply).value(), std::move(items)};
}

Result<SyncStep> collect_and_reconcile(const Store& store, Txn txn, const Filter& filter, uint64_t maximum,
                                       const std::optional<Visibility>& visibility, std::string_view message,
                                       const CancelToken& token) {
  auto items = collect_sync_items(store, std::move(txn), filter, maximum, visibility, token);
  if (!items) return std::move(items).error();
  return reconcile_step(reconcile_items_of(*items), message);
}

// Whether the NEG-OPEN's set is small enough to build on the connection's task.
LmdbResult<bool> open_is_inline(const Store& store, Txn& txn, const Filter& filter) {
  uint64_t budget = kNegOpenInlineBudget;
  if (filter.ids) return filter.ids->size() <= budget;
  if (filter.never) return true;
  auto plan = run_filter_plan(store, txn, filter);
  if (!plan) return plan.error();
  if (plan->exact && store.side_files().headers() && store.side_files().headers_filed()) budget = kNegOpenExactHeadersBudget;
  // Counted no further than the first key that takes the sum past the budget.
  auto cost = scan_cost_upto(txn, *plan, budget + 1);
  if (!cost) return cost.error();
  return *cost <= budget;
}

std::string too_many_events_message(std::string_view id, uint64_t maximum) {
  std::string out = "[\"NEG-ERR\",";
  append_message_string(out, id);
  out += ",";
  append_message_string(out, kTooManyEvents);
  out += "," + std::to_string(maximum) + "]";
  return out;
}

// The sync under `id` when it is this very instance.
SyncEntry* instance_of(ClientSession& s, const std::shared_ptr<const std::string>& id) {
  auto it = s.syncs.find(*id);
  if (it == s.syncs.end() || it->second.identity != id) return nullptr;
  return &it->second;
}


}  // namespace

Awaitable<Outcome> send_neg_err(ClientSession& s, std::string_view id, std::string_view reason) {
  return send_reason(s, "NEG-ERR", id, reason);
}

Awaitable<Outcome> answer_sync(ClientSession& s, std::shared_ptr<const std::string> id, Result<SyncStep> outcome) {
  SyncEntry* entry = instance_of(s, id);
  if (!entry) co_return Outcome::proceed;
  if (outcome.ok()) {
    SyncStep& step = outcome.value();
    if (!entry->items) {
      auto charge = SyncItemsCharge::take(s.relay->sync_items_held, step.items ? step.items->size() : 0,
                                          RelayState::kSyncItemsBudget);
      if (!charge) {
        s.syncs.erase(*id);
        co_return co_await send_neg_err(s, *id, kTooManyEvents);
      }
      entry->charge = std::move(*charge);
    }
    entry->items = std::move(step.items);
    std::string reply = encode_reason("NEG-MSG", *id,
                                      to_hex(reinterpret_cast<const uint8_t*>(step.reply.data()), step.reply.size()));
    co_return co_await send_message(s, std::move(reply));
  }

  // The sync ends before any reply goes out.
  s.syncs.erase(*id);
  const Error& e = outcome.error();
  if (Restricted::is(e)) {
    const ReplyText refusal = access_refusal_text(AccessCode::results_not_visible, s.authed.empty());
    const Outcome o = co_await challenge_if_needed(s, refusal.reason);
    if (o != Outcome::proceed) co_return o;
    co_return co_await send_neg_err(s, *id, refusal.text);
  }
  if (TooExpensive::is(e)) {
    std::string refusal = too_many_events_message(*id, s.relay->settings.negentropy_max_events);
    co_return co_await send_message(s, std::move(refusal));
  }
  if (auto bad = NegentropyError::from(e)) {
    const std::string text = "invalid: " + bad->display();
    co_return co_await send_neg_err(s, *id, text);
  }
  if (Cancelled::is(e)) co_return Outcome::proceed;
  KLOG(Error, kRelayLog, "sync failed: {}", e.one_line());
  relay_counters().error(ErrorSource::query).fetch_add(1, std::memory_order_relaxed);
  co_return co_await send_neg_err(s, *id, "error: sync failed");
}

Awaitable<Outcome> neg_open(ClientSession& s, ConnectionTasks& tasks, Route& route) {
  const auto& elements = route.message.as_array();
  if (elements.size() < 2 || elements[1].type() != json::Type::String)
    co_return co_await send_notice(s, "invalid: NEG-OPEN requires a subscription id");
  const std::string id = elements[1].as_string();
  RelayState& relay = *s.relay;
  if (id.empty() || id.size() > relay.settings.max_subid_length)
    co_return co_await send_neg_err(s, id, "invalid: bad subscription id");
  // An earlier sync of this id is gone whatever becomes of this one.
  s.syncs.erase(id);
  if (!relay.settings.negentropy) co_return co_await send_neg_err(s, id, "blocked: negentropy is disabled");

  if (elements.size() < 3 || elements[2].type() != json::Type::Object)
    co_return co_await send_neg_err(s, id, neg_open_filter_missing);
  auto checked = single_filter(check_filters(relay, std::span(elements).subspan(2, 1)));
  if (!checked) {
    const std::string text = checked.error().message();
    co_return co_await send_neg_err(s, id, text);
  }
  if (!*checked) co_return co_await send_neg_err(s, id, neg_open_filter_missing);
  Filter filter = std::move(**checked);
  if (filter.search) co_return co_await send_neg_err(s, id, "unsupported: search can't be synced");
  if (AccessVerdict refused = access_verdict(*relay.settings.auth_kinds, filter, s.authed)) {
    const ReplyText refusal = access_refusal_text(*refused, s.authed.empty());
    const Outcome o = co_await challenge_if_needed(s, refusal.reason);
    if (o != Outcome::proceed) co_return o;
    co_return co_await send_neg_err(s, id, refusal.text);
  }
  std::optional<std::vector<uint8_t>> message;
  if (elements.size() >= 4 && elements[3].type() == json::Type::String) message = parse_hex_bytes(elements[3].as_string());
  if (!message) co_return co_await send_neg_err(s, id, "invalid: NEG-OPEN requires a hex message");
  if (s.syncs.size() >= relay.settings.max_subscriptions)
    co_return co_await send_neg_err(s, id, "blocked: too many syncs");

  auto identity = std::make_shared<const std::string>(id);
  auto it = s.syncs.try_emplace(id, identity, s.cancel.child()).first;
  const CancelToken token = it->second.cancel.token();
  std::optional<Visibility> visibility = visibility_of(s);

  const Store& store = relay.store;
  // Events stored just before are part of the set.
  co_await wait_for_writes(store);
  const Clock::time_point start = Clock::now();
  auto txn = store.begin_read();
  if (!txn) {
    Result<SyncStep> failed = txn.error().to_error();
    co_return co_await answer_sync(s, identity, std::move(failed));
  }
  auto small = open_is_inline(store, *txn, filter);
  if (!small) {
    Result<SyncStep> failed = small.error().to_error();
    co_return co_await answer_sync(s, identity, std::move(failed));
  }
  if (*small) {
    // Its own token: the inline build is never cancelled halfway.
    const CancelToken own;
    auto items =
        collect_sync_items(store, std::move(*txn), filter, relay.settings.negentropy_max_events, visibility, own);
    if (!items) {
      Result<SyncStep> failed = std::move(items).error();
      co_return co_await answer_sync(s, identity, std::move(failed));
    }
    Result<SyncStep> step = reconcile_step(reconcile_items_of(*items), bytes_text(*message));
    relay_counters().syncs.add_since(start);
    co_return co_await answer_sync(s, identity, std::move(step));
  }
  { Txn ended = std::move(*txn); }
  Awaitable<QueryAnswer> task =
      run_sync_open(s.relay, std::move(filter), std::move(visibility), bytes_text(*message), identity, token, start);
  tasks.queries.spawn(std::move(task));
  co_return Outcome::proceed;
}

Awaitable<Outcome> neg_msg(ClientSession& s, ConnectionTasks& tasks, Route& route) {
  const auto& elements = route.message.as_array();
  if (elements.size() < 2 || elements[1].type() != json::Type::String)
    co_return co_await send_notice(s, "invalid: NEG-MSG requires a subscription id");
  const std::string id = elements[1].as_string();
  auto it = s.syncs.find(id);
  if (it == s.syncs.end()) co_return co_await send_neg_err(s, id, "closed: no such sync");
  if (!it->second.items) {
    s.syncs.erase(it);
    co_return co_await send_neg_err(s, id, "invalid: NEG-MSG before NEG-OPEN was answered");
  }
  std::optional<std::vector<uint8_t>> message;
  if (elements.size() >= 3 && elements[2].type() == json::Type::String) message = parse_hex_bytes(elements[2].as_string());
  if (!message) {
    s.syncs.erase(it);
    co_return co_await send_neg_err(s, id, "invalid: NEG-MSG requires a hex message");
  }
  const SyncEntry& entry = it->second;
  if (entry.items->size() > kNegMsgInlineItems) {
    Awaitable<QueryAnswer> task =
        run_sync_msg(s.relay, entry.items, bytes_text(*message), entry.identity, entry.cancel.token());
    tasks.queries.spawn(std::move(task));
    co_return Outcome::proceed;
  }
  const Clock::time_point start = Clock::now();
  std::shared_ptr<const std::string> identity = entry.identity;
  Result<SyncStep> step = reconcile_step(entry.items, bytes_text(*message));
  relay_counters().syncs.add_since(start);
  co_return co_await answer_sync(s, std::move(identity), std::move(step));
}

Awaitable<Outcome> neg_close(ClientSession& s, ConnectionTasks&, Route& route) {
  const auto& elements = route.message.as_array();
  if (elements.size() < 2 || elements[1].type() != json::Type::String)
    co_return co_await send_notice(s, "invalid: NEG-CLOSE requires a subscription id");
  s.syncs.erase(elements[1].as_string());
  co_return Outcome::proceed;
}

Result<SyncStep> sync_open_job(const Store& store, const Filter& filter, uint64_t maximum,
                               const std::optional<Visibility>& visibility, std::string_view message,
                               const CancelToken& token, SemaphorePermit permit) {
  SemaphorePermit held = std::move(permit);
  auto txn = store.begin_read();
  if (!txn) return txn.error().to_error();
  return collect_and_reconcile(store, std::move(*txn), filter, maximum, visibility, message, token);
}

Result<SyncStep> sync_msg_job(ReconcileItems items, std::string_view message, SemaphorePermit permit) {
  SemaphorePermit held = std::move(permit);
  return reconcile_step(std::move(items), message);
}

namespace {

// What a sync task hands the connection: its outcome for answer_sync.
QueryAnswer sync_answer(std::shared_ptr<const std::string> id, Status ran,
                        std::shared_ptr<std::optional<Result<SyncStep>>> result) {
  auto outcome = std::make_shared<Result<SyncStep>>(ran.ok() ? std::move(**result) : Result<SyncStep>(std::move(ran).error()));
  return [id = std::move(id), outcome](ClientSession& s) { return answer_sync(s, id, std::move(*outcome)); };
}

}  // namespace

Awaitable<QueryAnswer> run_sync_open(std::shared_ptr<RelayState> relay, Filter filter,
                                     std::optional<Visibility> visibility, std::string message,
                                     std::shared_ptr<const std::string> id, CancelToken token, Clock::time_point start) {
  // The job may outlive the task (cancelled while it runs), so it owns what it reads.
  auto result = std::make_shared<std::optional<Result<SyncStep>>>();
  auto inputs = std::make_shared<const Filter>(std::move(filter));
  const Store* store = &relay->store;
  const uint64_t maximum = relay->settings.negentropy_max_events;
  auto job = [store, inputs, maximum, visibility = std::move(visibility), message = std::move(message), token,
              result](SemaphorePermit permit) {
    result->emplace(sync_open_job(*store, *inputs, maximum, visibility, message, token, std::move(permit)));
  };
  Status ran = co_await run_query_job(*relay, token, std::move(job));
  relay_counters().syncs.add_since(start);
  relay.reset();
  co_return sync_answer(std::move(id), std::move(ran), std::move(result));
}

Awaitable<QueryAnswer> run_sync_msg(std::shared_ptr<RelayState> relay, ReconcileItems items, std::string message,
                                    std::shared_ptr<const std::string> id, CancelToken token) {
  const Clock::time_point start = Clock::now();
  auto result = std::make_shared<std::optional<Result<SyncStep>>>();
  auto job = [items = std::move(items), message = std::move(message), result](SemaphorePermit permit) {
    result->emplace(sync_msg_job(items, message, std::move(permit)));
  };
  Status ran = co_await run_query_job(*relay, token, std::move(job));
  relay_counters().syncs.add_since(start);
  relay.reset();
  co_return sync_answer(std::move(id), std::move(ran), std::move(result));
}

}  // namespace kavro
