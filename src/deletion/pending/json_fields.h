// Reading the pending table's JSON strictly: the JSON reader keeps a member
// given twice, and these records refuse it, as they refuse numbers outside
// their type.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "json/json.h"

namespace kavro::pending_json {

// The members of an object, refused when one is given twice.
Result<const std::vector<json::Member>*> members(const json::Value& v, std::string_view what);
// The member's value, or null when absent.
const json::Value* find(const std::vector<json::Member>& members, std::string_view key);
// A required member.
Result<const json::Value*> need(const std::vector<json::Member>& members, std::string_view key);
// An unsigned integer written without fraction or exponent, at most `max`.
Result<uint64_t> unsigned_at_most(const json::Value& v, std::string_view key, uint64_t max);
inline Result<uint64_t> u64(const json::Value& v, std::string_view key) { return unsigned_at_most(v, key, ~uint64_t{0}); }
Result<uint32_t> u32(const json::Value& v, std::string_view key);
// Null, or an unsigned 64-bit integer.
Result<std::optional<uint64_t>> optional_u64(const json::Value& v, std::string_view key);
Result<const std::string*> string(const json::Value& v, std::string_view key);

}  // namespace kavro::pending_json
