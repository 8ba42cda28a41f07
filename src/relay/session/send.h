// Sending relay messages: each is one text frame appended to the outgoing
// queue, then flushed unless the loop defers the flush to the end of a batch.
// Every flush is limited (flush_limit, 60 s): stalled when it runs out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "query/count_result.h"
#include "relay/reason.h"
#include "relay/session/session.h"
#include "runtime/asio.h"

namespace kavro {

// Writes the outgoing queue out, waiting for the socket as needed, within the
// flush limit: proceed when done, stalled when the limit passed, close when
// the write failed or (counted by drop_behind) the live threads flagged the
// client as behind while the flush waited.
Awaitable<Outcome> flush_with_deadline(ClientSession& s);
// Counts a client dropped as behind (its live inbox flagged) and gives close.
Outcome drop_behind();
// Proceed at once while `defer_flush` is set, else flush_with_deadline.
Awaitable<Outcome> flush_unless_deferred(ClientSession& s);

// Appends `json` as one text frame and flushes unless deferred.
Awaitable<Outcome> send_message(ClientSession& s, std::string json);
// ["NOTICE", text]
Awaitable<Outcome> send_notice(ClientSession& s, std::string_view text);
// [type, id, reason]: CLOSED, NEG-ERR.
Awaitable<Outcome> send_reason(ClientSession& s, std::string_view type, std::string_view id,
                               std::string_view reason);
// ["OK", id, accepted, message], counted nowhere (AUTH answers use it directly).
Awaitable<Outcome> write_ok(ClientSession& s, std::string_view id, bool accepted, std::string_view message);
// The answer to an EVENT: the AUTH challenge first when it needs one, then
// the OK, counted in events_total.
Awaitable<Outcome> send_ok(ClientSession& s, const OkAnswer& answer);
// Sends the AUTH challenge before a reply whose reason is auth_required when
// the client has none yet: 32 random bytes as 64 lowercase hex digits, kept
// for the connection's life once sent. Proceed when nothing had to go out.
Awaitable<Outcome> challenge_if_needed(ClientSession& s, Reason reply);

enum class AccessCode : uint8_t;
// CLOSED for `id` with the refusal's text (after the challenge when it needs
// one). Leaves the subscription to the caller.
Awaitable<Outcome> refuse_access(ClientSession& s, std::string_view id, AccessCode code);

// The answer to a COUNT: the count, or CLOSED with why it has none.
Awaitable<Outcome> answer_count(ClientSession& s, std::string_view query_id, Result<CountResult> outcome);

}  // namespace kavro
