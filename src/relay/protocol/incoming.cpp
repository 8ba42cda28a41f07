/*
 * Acts on one read result for the connection loop: text goes to the dispatcher, a ping is
 * answered, and the end of the stream, an error or a close frame yields Outcome::close, on which
 * the loop stops. It also holds the subscription removal and the CLOSED reply that the loop
 * shares.
 */
#include "relay/protocol/incoming.h"

#include <utility>

#include "log/log.h"
#include "relay/log_target.h"
#include "relay/session/send.h"
#include "relay/state.h"
#include "relay/ws/frame.h"

namespace kavro {

Awaitable<Outcome> handle_message(ClientSession& s, ConnectionTasks& tasks, ReadResult result) {
  switch (result.kind) {
    case ReadResult::Kind::end_of_stream:
      co_return Outcome::close;
    case ReadResult::Kind::error:
      KLOG(Debug, kRelayLog, "dropping a client: {}", result.error.to_string());
      // Kept in the session because the loop writes the close frame later, when it ends.
      s.close_code = result.error.close_code();
      co_return Outcome::close;
    case ReadResult::Kind::message:
      break;
  }
  WsMessage& m = result.message;
  switch (m.kind) {
    case WsMessage::Kind::text:
      co_return co_await dispatch_message(s, tasks, std::move(m.payload));
    case WsMessage::Kind::binary:
      co_return co_await send_notice(s, "error: binary messages are not supported");
    case WsMessage::Kind::ping:
      s.outgoing->append_with([&](std::string& out) {
        // The pong echoes the ping's payload, so the header announces that same length.
        write_frame_header(out, Opcode::pong, m.payload.size());
        out += m.payload;
      });
      co_return co_await flush_unless_deferred(s);
    case WsMessage::Kind::pong:
      co_return Outcome::proceed;
    case WsMessage::Kind::close:
      co_return Outcome::close;
  }
  co_return Outcome::close;
}

void remove_subscription(ClientSession& s, std::string_view sub_id) {
  auto it = s.subscriptions.find(sub_id);
  if (it == s.subscriptions.end()) return;
  // Copied because erase destroys the key, which the monitors still need below.
  std::string id = it->first;
  // Dropping the entry cancels its token and releases its held notices.
  s.subscriptions.erase(it);
  s.relay->monitors.remove_subscription(s.conn_id, id);
}

Awaitable<Outcome> send_closed(ClientSession& s, std::string_view sub_id, std::string_view reason) {
  // Only sends the message; the loop removes the subscription itself before calling this.
  co_return co_await send_reason(s, "CLOSED", sub_id, reason);
}

}  // namespace kavro
