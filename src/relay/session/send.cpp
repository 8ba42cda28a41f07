/*
 * Carries a reply from its parts to the socket: the reply functions encode it, send_message queues
 * it, and flush_with_deadline alternates between writing and waiting until the queue is out. The
 * Outcome travels back up through every caller, and a reply that needs a challenge first is given
 * up when sending the challenge doesn't end in proceed. While defer_flush is set, proceed means
 * only that the message is queued, so a stall or failed write shows at a later flush.
 */
#include "relay/session/send.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include "base/random.h"
#include "base/text.h"
#include "log/log.h"
#include "relay/counters.h"
#include "relay/log_target.h"
#include "relay/session/access.h"
#include "relay/session/connection_io.h"
#include "relay/session/messages.h"
#include "relay/state.h"

namespace kavro {

Awaitable<Outcome> flush_with_deadline(ClientSession& s) {
  using Clock = std::chrono::steady_clock;
  // A client that never reads fills its queue with live events; the live
  // threads flag it once too much waits, and a flush blocked on its socket
  // must not hold it until the flush limit: it looks at the flag this often.
  constexpr auto kBehindCheck = std::chrono::milliseconds(100);
  // Fixed once for the whole flush: a client that takes a few bytes at a time doesn't win more
  // time with each partial write.
  const auto deadline = Clock::now() + s.relay->settings.timings.flush_limit;
  for (;;) {
    OutgoingQueue::FlushResult r = s.outgoing->try_flush();
    switch (r.status) {
      case OutgoingQueue::Flush::done:
        co_return Outcome::proceed;
      case OutgoingQueue::Flush::failed:
        co_return Outcome::close;
      case OutgoingQueue::Flush::would_block:
        for (;;) {
          if (s.inbox && s.inbox->flag()) co_return drop_behind();
          // The shutdown drain may bring the end forward.
          auto end = deadline;
          // Read again on every round, as the cap may be set while this coroutine is suspended. It
          // can only shorten the limit.
          if (s.io->deadline_cap) end = std::min(end, *s.io->deadline_cap);
          const auto now = Clock::now();
          if (now >= end) co_return Outcome::stalled;
          // True leaves the inner loop and tries the write again; false goes round to look at the
          // flag and the clock. With 50 ms left the wait is 50 ms, not 100, and the next round
          // gives stalled.
          if (co_await s.io->wait_writable(std::min(end, now + kBehindCheck))) break;
        }
        break;
    }
  }
}

Outcome drop_behind() {
  KLOG(Debug, kRelayLog, "dropping a client that fell too far behind");
  relay_counters().dropped(DropReason::behind).fetch_add(1, std::memory_order_relaxed);
  return Outcome::close;
}

Awaitable<Outcome> flush_unless_deferred(ClientSession& s) {
  if (s.defer_flush) co_return Outcome::proceed;
  co_return co_await flush_with_deadline(s);
}

Awaitable<Outcome> send_message(ClientSession& s, std::string json) {
  s.outgoing->append_text(json);
  json = std::string();
  co_return co_await flush_unless_deferred(s);
}

Awaitable<Outcome> send_notice(ClientSession& s, std::string_view text) {
  co_return co_await send_message(s, encode_pair("NOTICE", text));
}

Awaitable<Outcome> send_reason(ClientSession& s, std::string_view type, std::string_view id,
                               std::string_view reason) {
  co_return co_await send_message(s, encode_reason(type, id, reason));
}

Awaitable<Outcome> write_ok(ClientSession& s, std::string_view id, bool accepted, std::string_view message) {
  co_return co_await send_message(s, encode_ok(id, accepted, message));
}

Awaitable<Outcome> challenge_if_needed(ClientSession& s, Reason reply) {
  // One challenge serves the whole session: once it is set, later auth_required replies go out
  // without a new one.
  if (reply != Reason::auth_required || s.challenge) co_return Outcome::proceed;
  std::array<uint8_t, 32> bytes;
  os_random(bytes.data(), bytes.size());
  std::string challenge = to_hex(bytes);
  const Outcome o = co_await send_message(s, encode_pair("AUTH", challenge));
  // Kept only once the client can have it; a failed send ends the connection anyway.
  if (o == Outcome::proceed) s.challenge = std::move(challenge);
  co_return o;
}

Awaitable<Outcome> refuse_access(ClientSession& s, std::string_view id, AccessCode code) {
  // Whether any key has authenticated yet shapes the refusal, and the refusal's reason then
  // decides if a challenge goes first.
  const ReplyText refusal = access_refusal_text(code, s.authed.empty());
  const Outcome o = co_await challenge_if_needed(s, refusal.reason);
  if (o != Outcome::proceed) co_return o;
  co_return co_await send_reason(s, "CLOSED", id, refusal.text);
}

// `answer` is read again after the challenge's wait, so the caller must keep it alive until this
// ends.
Awaitable<Outcome> send_ok(ClientSession& s, const OkAnswer& answer) {
  if (!answer.shadow_rejected) {
    Outcome o = co_await challenge_if_needed(s, answer.reason);
    if (o != Outcome::proceed) co_return o;
  }
  // Counted before the write, so an OK that then stalls still counts, while one given up at the
  // challenge doesn't.
  relay_counters().event(ok_result(answer)).fetch_add(1, std::memory_order_relaxed);
  co_return co_await write_ok(s, answer.id, answer.accepted, answer.message);
}

Awaitable<Outcome> answer_count(ClientSession& s, std::string_view query_id, Result<CountResult> outcome) {
  if (outcome.ok()) {
    const CountResult& c = outcome.value();
    co_return co_await send_message(s, encode_count(query_id, c.count, c.hll ? &c.hll->registers() : nullptr));
  }
  // Restricted and TooExpensive are refusals and not logged as errors here. Any other error is
  // logged and counted, and the client gets a fixed text without the detail.
  const Error& e = outcome.error();
  if (Restricted::is(e)) co_return co_await refuse_access(s, query_id, AccessCode::results_not_visible);
  if (TooExpensive::is(e)) {
    relay_counters().counts_refused.fetch_add(1, std::memory_order_relaxed);
    co_return co_await send_reason(s, "CLOSED", query_id, "unsupported: too expensive to count");
  }
  KLOG(Error, kRelayLog, "count failed: {}", e.one_line());
  relay_counters().error(ErrorSource::query).fetch_add(1, std::memory_order_relaxed);
  co_return co_await send_reason(s, "CLOSED", query_id, "error: count failed");
}

}  // namespace kavro
