/*
 * Checks the shape of parsed JSON one step at a time: members opens an object, find and need pick
 * a value from it, and the typed readers turn that value into a number or a string. Failures come
 * back as errors naming the field, and the pointers returned lead into the parsed value, which
 * must outlive them.
 */
#include "deletion/pending/json_fields.h"

#include <algorithm>

#include <fmt/format.h>

namespace kavro::pending_json {

Result<const std::vector<json::Member>*> members(const json::Value& v, std::string_view what) {
  if (v.type() != json::Type::Object) return json::invalid_type(v, fmt::format("{} as an object", what));
  const auto& m = v.as_object();
  for (size_t i = 0; i < m.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      if (m[j].key == m[i].key) return Error(fmt::format("duplicate field `{}`", m[i].key));
  return &m;
}

const json::Value* find(const std::vector<json::Member>& members, std::string_view key) {
  auto it = std::find_if(members.begin(), members.end(), [&](const json::Member& m) { return m.key == key; });
  return it == members.end() ? nullptr : &it->value;
}

// A member whose value is null counts as present; what null means is left to the typed reader.
Result<const json::Value*> need(const std::vector<json::Member>& members, std::string_view key) {
  if (const json::Value* v = find(members, key)) return v;
  return Error(fmt::format("missing field `{}`", key));
}

Result<uint64_t> unsigned_at_most(const json::Value& v, std::string_view key, uint64_t max) {
  const char* type = max == ~uint64_t{0} ? "u64" : "u32";
  if (v.type() != json::Type::Number) return json::invalid_type(v, fmt::format("{} as a {}", key, type));
  const json::Number& n = v.as_number();
  // 4294967296 read as a u32 is above the maximum, so it is refused rather than cut to 0. With the
  // u64 maximum only the number's kind can fail.
  if (n.kind != json::Number::Kind::Uint || n.u > max)
    return Error(fmt::format("{} is out of range for a {}", key, type));
  return n.u;
}

Result<uint32_t> u32(const json::Value& v, std::string_view key) {
  auto n = unsigned_at_most(v, key, 0xFFFFFFFFu);
  if (!n) return std::move(n).error();
  return static_cast<uint32_t>(*n);
}

Result<std::optional<uint64_t>> optional_u64(const json::Value& v, std::string_view key) {
  if (v.is_null()) return std::optional<uint64_t>();
  auto n = u64(v, key);
  if (!n) return std::move(n).error();
  return std::optional<uint64_t>(*n);
}

Result<const std::string*> string(const json::Value& v, std::string_view key) {
  if (v.type() != json::Type::String) return json::invalid_type(v, fmt::format("{} as a string", key));
  return &v.as_string();
}

}  // namespace kavro::pending_json
