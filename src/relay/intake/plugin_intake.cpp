/*
 * Takes one EVENT from the duplicate check to its OK answer, as a coroutine that ends at the first
 * step that refuses. The event is moved to the preparers for the check and comes back in their
 * answer, is shown to the plugin as a request line, and is then moved away again for encoding,
 * after which the code works from the record alone. The parameters are taken by value, so they
 * live in the coroutine's frame and outlast each wait.
 */
#include "relay/intake/plugin_intake.h"

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "base/unix_now.h"
#include "log/log.h"
#include "plugin/ask.h"
#include "plugin/plugin.h"
#include "record/record.h"
#include "relay/counters.h"
#include "relay/intake/preparers_async.h"
#include "relay/intake/ticket.h"
#include "relay/live/broadcast_async.h"
#include "relay/log_target.h"
#include "relay/reason.h"
#include "relay/state.h"
#include "writer/handoff_async.h"

namespace kavro {

namespace {

constexpr const char* kInternalError = "error: internal error";

// The source the request line names; an address text that isn't one (which
// our own connections never give) goes as it is.
PluginSource source_of(const std::string& address) {
  if (std::optional<PluginSource> s = plugin_source_of(address)) return std::move(*s);
  // Only an IPv6 text has colons, so a text with one goes as ip6 and any other as ip4.
  const bool v6 = address.find(':') != std::string::npos;
  return PluginSource{v6 ? PluginSource::Kind::ip6 : PluginSource::Kind::ip4, address};
}

// The event's own pubkey when the connection authenticated as it, else any
// one it authenticated as; none when it authenticated as none.
std::optional<std::array<uint8_t, 32>> authed_for(const Event& event,
                                                  const std::set<std::array<uint8_t, 32>>& authed) {
  if (authed.empty()) return std::nullopt;
  // Relies on the event having passed check_event: a pubkey that doesn't parse here is a broken
  // invariant, not a client's mistake.
  const std::optional<std::array<uint8_t, 32>> own = parse_hex32(event.pubkey);
  if (!own) invariant_failed("a checked event's pubkey is no key");
  if (authed.count(*own)) return own;
  // The set is ordered, so this is the lowest key in byte order, whichever the connection
  // authenticated as first.
  return *authed.begin();
}

}  // namespace

Awaitable<OkAnswer> accept_with_plugin(std::shared_ptr<RelayState> relay, std::shared_ptr<const Intake> intake,
                                       std::string id, Event event, std::set<std::array<uint8_t, 32>> authed,
                                       std::string address) {
  // Done first, so that a repeated event costs neither a signature check nor a plugin call.
  if (is_already_stored(*intake->writer.store(), event)) co_return OkAnswer::accept(std::move(id), kAlreadyHave);

  Prepared checked = co_await check_event(intake->preparers, std::move(event));
  if (checked.kind == Prepared::Kind::refused) co_return refused_answer(std::move(id), std::move(checked));
  event = std::move(checked.event);

  const std::optional<std::array<uint8_t, 32>> authed_as = authed_for(event, authed);
  const auto asked_at = std::chrono::steady_clock::now();
  std::string line = plugin_request_line(event, unix_now(), source_of(address), authed_as);
  std::optional<PluginDecision> decision = co_await ask_plugin(*intake->plugin, event.id, std::move(line));
  // Added before the decision is looked at, so calls that bring none are timed too; the time
  // includes building the line.
  relay_counters().plugin_calls.add_since(asked_at);
  // A plugin that gives no decision refuses the event rather than letting it through, and takes
  // the same path as a reject of its own.
  if (!decision) decision = PluginDecision{PluginDecision::Action::reject, kInternalError};
  if (decision->action != PluginDecision::Action::accept) {
    if (!decision->message.empty()) {
      KLOG(Debug, kRelayLog, "write policy blocked event {}: {}", event.id, decision->message);
    }
    // Read before the message is moved into either answer below.
    const Reason reason = plugin_reason(decision->message);
    if (decision->action == PluginDecision::Action::shadow_reject)
      co_return OkAnswer::shadow_reject(std::move(id), reason, std::move(decision->message));
    co_return OkAnswer::refuse(std::move(id), reason, std::move(decision->message));
  }

  // The check above stands: no second verification.
  Prepared encoded = co_await encode_event(intake->preparers, std::move(event), false);
  if (encoded.kind == Prepared::Kind::refused) co_return refused_answer(std::move(id), std::move(encoded));
  SharedRecord record = std::move(encoded.record);
  if (!record) invariant_failed("an encoded event came without its record");
  // Taken after the plugin and the encoding, so the time handed to the writer leaves out both
  // waits.
  const MonoClock::time_point start = MonoClock::now();
  const std::optional<RecordView> view = Record::decode_header(*record);
  if (!view) invariant_failed("a record just encoded does not decode");

  // The clock is read anew, since the event may have expired during the waits. An expiration equal
  // to now is already too late: 1000 is refused at 1000 and passes at 999.
  if (view->has_expiration && view->expiration <= unix_now()) {
    co_return OkAnswer::refuse(std::move(id), kExpired);
  }
  const uint16_t kind = view->kind();
  // Ephemeral kinds end here and never reach the writer: 29999 is only broadcast, 30000 goes on to
  // be written.
  if (kind >= 20000 && kind < 30000) {
    std::vector<LiveInput> items;
    items.push_back(LiveInput{std::nullopt, std::move(record)});
    co_await monitors_broadcast_async(relay->monitors, std::move(items));
    co_return OkAnswer::accept(std::move(id));
  }
  const WriteResult written = co_await send_to_writer(relay->runtime, intake->writer, std::move(record), start);
  co_return outcome_ok(written, std::move(id));
}

}  // namespace kavro
