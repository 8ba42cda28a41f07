// Message routing on arbitrary bytes: it never crashes, every message ends in
// exactly one of a NOTICE (one of the fixed texts) or a type with what its
// handler needs, and an event the fast path reads is the one the general
// parse would have given.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "event/event.h"
#include "json/json.h"
#include "relay/protocol/event_parse.h"
#include "relay/protocol/route.h"

namespace {

constexpr std::string_view kNotices[] = {
    "invalid: message must be a JSON array",
    "invalid: unknown message type",
    "invalid: REQ requires a subscription id",
    "invalid: COUNT requires a query id",
    "invalid: EVENT requires an event",
    "invalid: AUTH requires an event",
    "invalid: CLOSE requires a subscription id",
    "invalid: NEG-OPEN requires a subscription id",
    "invalid: NEG-MSG requires a subscription id",
    "invalid: NEG-CLOSE requires a subscription id",
};

// By MessageType: the name and whether the second element must be a string.
struct TypeInfo {
  std::string_view name;
  bool string_id;
};
constexpr TypeInfo kTypes[] = {
    {"REQ", true},       {"COUNT", true},  {"EVENT", false},   {"AUTH", false},
    {"CLOSE", true},     {"NEG-OPEN", true}, {"NEG-MSG", true}, {"NEG-CLOSE", true},
};

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavro;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Route r = route_message(text);

  if (r.notice) {
    bool known = false;
    for (std::string_view n : kNotices) known = known || *r.notice == n;
    require(known);
    require(!r.fast_event && r.message.is_null());
    return 0;
  }

  const TypeInfo& info = kTypes[static_cast<size_t>(r.type)];
  if (r.fast_event) {
    require(r.type == MessageType::event && r.message.is_null() && r.event_id_text == r.fast_event->id);
    require(tries_event_fast_path(text));
    // The general road reads the very same event.
    const Route general = route_parsed(json::parse(text));
    require(!general.notice && general.type == MessageType::event);
    auto e = event_from_element(general.message.as_array().at(1));
    require(e.ok() && *e == *r.fast_event);
    return 0;
  }

  require(r.message.type() == json::Type::Array);
  const auto& items = r.message.as_array();
  require(items.size() >= 2 && items[0].type() == json::Type::String && items[0].as_string() == info.name);
  require(!info.string_id || items[1].type() == json::Type::String);
  require(message_type_name(r.type) == info.name);
  return 0;
}
