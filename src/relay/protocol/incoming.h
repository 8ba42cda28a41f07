// What the connection loop hands over from reading: a message, a decode or
// read error, or the end of the stream; and the session operations the
// dispatcher and the loop share.
#pragma once

#include <string_view>

#include "relay/protocol/dispatch.h"
#include "relay/session/session.h"
#include "relay/ws/decode.h"
#include "runtime/asio.h"

namespace kavro {

struct ReadResult {
  enum class Kind : uint8_t { message, error, end_of_stream };
  Kind kind = Kind::end_of_stream;
  WsMessage message;
  WsError error;
};

Awaitable<Outcome> handle_message(ClientSession& s, ConnectionTasks& tasks, ReadResult result);

// Removes the subscription and unregisters it from the live threads; its
// stored query, if still running, sees its token cancelled. Nothing when
// there is none; sends nothing.
void remove_subscription(ClientSession& s, std::string_view sub_id);

// ["CLOSED", id, reason]
Awaitable<Outcome> send_closed(ClientSession& s, std::string_view sub_id, std::string_view reason);

}  // namespace kavro
