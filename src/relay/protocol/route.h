// What a client's text message is, before any handler runs (no I/O): the
// EVENT fast path, the general parse's verdict, the type and the NOTICE for a
// message unusable as a whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "event/event.h"
#include "json/json.h"

namespace kavro {

// Longer messages are parsed on the blocking pool and never take the fast path.
constexpr size_t kInlineParseLimit = 65536;

enum class MessageType : uint8_t { req, count, event, auth, close, neg_open, neg_msg, neg_close };

// The outcome of reading one message: a NOTICE to send, or a type with its parts.
struct Route {
  std::optional<std::string> notice;  // set: send ["NOTICE", *notice] and nothing else
  MessageType type = MessageType::req;
  json::Value message;                // the parsed array (general parse); null for the fast path
  std::optional<Event> fast_event;    // the EVENT fast path's event
  std::string event_id_text;          // its id member as read (fast path)
};

// The type's name as clients write it ("REQ", "NEG-OPEN", ...).
std::string_view message_type_name(MessageType type);

// Whether the text, past leading Unicode White_Space, begins with `["EVENT"`
// and is short enough for the fast path to be tried.
bool tries_event_fast_path(std::string_view text);

// The EVENT fast path: when it is tried, the whole text read as an array of
// exactly two elements (the first skipped whatever it is, the second read as
// an Event, only JSON white space after). None when it isn't tried or fails;
// the general parse then decides.
std::optional<Route> route_event_fast_path(std::string_view text);

// The general parse's result (made inline or on the blocking pool): the NOTICE
// of a message that isn't an array, has no known type or lacks the elements its
// type needs; else the type with the array.
Route route_parsed(Result<json::Value> parsed);

// The whole of it for a message parsed inline: the fast path, else the general parse.
Route route_message(std::string_view text);

}  // namespace kavro
