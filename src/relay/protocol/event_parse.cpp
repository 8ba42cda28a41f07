#include "relay/protocol/event_parse.h"

#include <unordered_map>
#include <utility>
#include <vector>

namespace kavro {

std::optional<Event> parse_event_message(std::string_view text) {
  json::Reader reader(text);
  if (!reader.begin_array()) return std::nullopt;
  auto more = reader.next_element();
  if (!more || !*more || !reader.skip_value()) return std::nullopt;
  more = reader.next_element();
  if (!more || !*more) return std::nullopt;
  auto event = Event::deserialize(reader);
  if (!event) return std::nullopt;
  more = reader.next_element();
  if (!more || *more || !reader.finish()) return std::nullopt;
  return std::move(event).value();
}

namespace {

// One member per key, in the place of its first occurrence and with the value
// of its last; none when no key repeats. A hash map finds the repeats, so that
// an object of many keys costs no quadratic search.
std::optional<json::Value> last_value_per_key(const std::vector<json::Member>& members) {
  std::unordered_map<std::string_view, size_t> last;  // key -> its last member
  last.reserve(members.size());
  for (size_t i = 0; i < members.size(); ++i) last[members[i].key] = i;
  if (last.size() == members.size()) return std::nullopt;
  std::vector<json::Member> kept;
  kept.reserve(last.size());
  for (const json::Member& m : members) {
    auto it = last.find(m.key);
    if (it == last.end()) continue;  // already kept
    kept.push_back({m.key, members[it->second].value});
    last.erase(it);
  }
  return json::Value::object(std::move(kept));
}

}  // namespace

Result<Event> event_from_element(const json::Value& element) {
  if (element.type() == json::Type::Object) {
    if (auto once = last_value_per_key(element.as_object())) return Event::from_value(*once);
  }
  return Event::from_value(element);
}

std::string event_id_text(const json::Value& element) {
  if (element.type() != json::Type::Object) return {};
  const json::Value* id = nullptr;
  for (const json::Member& m : element.as_object()) {
    if (m.key == "id") id = &m.value;
  }
  if (id == nullptr || id->type() != json::Type::String) return {};
  return id->as_string();
}

}  // namespace kavro
