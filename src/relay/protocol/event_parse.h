// Reading the event of an EVENT or AUTH message, in either of two ways: the fast
// path over the whole message text, or out of the general parse's tree.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "event/event.h"
#include "json/json.h"

namespace kavro {

// ["EVENT", <event>] read in one pass, without a tree: JSON white space, an
// array of exactly two elements (the first skipped whatever it holds, the
// second read as an Event), then only JSON white space. None on any failure,
// a repeated event field included; the general parse then decides.
std::optional<Event> parse_event_message(std::string_view text);

// The element after "EVENT" or "AUTH" read as an Event. A key the element
// repeats counts with its last value (in the place of its first); the error's
// message is the reader's text, for "invalid: {}".
Result<Event> event_from_element(const json::Value& element);

// The id an answer about the element carries: its "id" member when it is an
// object and that member (its last occurrence) is a non-empty string; else empty.
std::string event_id_text(const json::Value& element);

}  // namespace kavro
