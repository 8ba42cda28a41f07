/*
 * Turns a client's text into a Route: a typed message or the NOTICE that refuses it. route_message
 * first tries the fast path for EVENT, which skips the general JSON parse, and falls back to
 * route_parsed for everything else. The fast path never refuses a message itself, so each notice
 * comes from route_parsed and its table of types.
 */
#include "relay/protocol/route.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <utility>

#include "relay/protocol/event_parse.h"

namespace kavro {

namespace {

constexpr std::string_view kNotAnArray = "invalid: message must be a JSON array";
constexpr std::string_view kUnknownType = "invalid: unknown message type";

// What each type needs after its name: a second element at all (EVENT, AUTH)
// or a string there (the ids); and the NOTICE when it isn't so.
struct TypeRule {
  std::string_view name;
  MessageType type;
  bool needs_string;
  std::string_view notice;
};

// Rows must stand in the order of MessageType's values, since message_type_name indexes the table
// by the enum; route_parsed searches it by name.
constexpr std::array<TypeRule, 8> kTypes = {{
    {"REQ", MessageType::req, true, "invalid: REQ requires a subscription id"},
    {"COUNT", MessageType::count, true, "invalid: COUNT requires a query id"},
    {"EVENT", MessageType::event, false, "invalid: EVENT requires an event"},
    {"AUTH", MessageType::auth, false, "invalid: AUTH requires an event"},
    {"CLOSE", MessageType::close, true, "invalid: CLOSE requires a subscription id"},
    {"NEG-OPEN", MessageType::neg_open, true, "invalid: NEG-OPEN requires a subscription id"},
    {"NEG-MSG", MessageType::neg_msg, true, "invalid: NEG-MSG requires a subscription id"},
    {"NEG-CLOSE", MessageType::neg_close, true, "invalid: NEG-CLOSE requires a subscription id"},
}};

Route notice(std::string_view text) {
  Route r;
  r.notice = std::string(text);
  return r;
}

// The length of the leading run of Unicode White_Space; an invalid UTF-8
// sequence ends it like any other character.
size_t white_space_prefix(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());  // bounded by kInlineParseLimit
  int32_t i = 0;
  while (i < n) {
    // `next` runs ahead and `i` follows only over accepted characters: a space, U+00A0 and then
    // "[" give 3, one byte plus two.
    int32_t next = i;
    UChar32 c;
    U8_NEXT(s, next, n, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    i = next;
  }
  return static_cast<size_t>(i);
}

}  // namespace

std::string_view message_type_name(MessageType type) { return kTypes[static_cast<size_t>(type)].name; }

bool tries_event_fast_path(std::string_view text) {
  // Tested first, so the prefix scan only sees lengths that fit its int32_t.
  if (text.size() > kInlineParseLimit) return false;
  return text.substr(white_space_prefix(text)).starts_with("[\"EVENT\"");
}

std::optional<Route> route_event_fast_path(std::string_view text) {
  if (!tries_event_fast_path(text)) return std::nullopt;
  auto event = parse_event_message(text);
  // Not a refusal: route_message then gives the same text to the full parser.
  if (!event) return std::nullopt;
  Route r;
  r.type = MessageType::event;
  r.event_id_text = event->id;
  r.fast_event = std::move(event);
  return r;
}

Route route_parsed(Result<json::Value> parsed) {
  if (!parsed || parsed->type() != json::Type::Array) return notice(kNotAnArray);
  const auto& items = parsed->as_array();
  // Both [] and [5] end here, while ["REQ", 7] gets the REQ notice below and ["EVENT", 7] passes,
  // as EVENT needs only some second element.
  if (items.empty() || items[0].type() != json::Type::String) return notice(kUnknownType);
  const std::string& name = items[0].as_string();
  for (const TypeRule& rule : kTypes) {
    if (name != rule.name) continue;
    if (items.size() < 2 || (rule.needs_string && items[1].type() != json::Type::String)) {
      return notice(rule.notice);
    }
    Route r;
    r.type = rule.type;
    // `items` and `name` refer into `parsed`, so it is moved from only after their last use.
    r.message = std::move(parsed).value();
    return r;
  }
  return notice(kUnknownType);
}

Route route_message(std::string_view text) {
  if (auto fast = route_event_fast_path(text)) return std::move(*fast);
  return route_parsed(json::parse(text));
}

}  // namespace kavro
