// Readers over a record's compact tags that the rankings use.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include <absl/functional/function_ref.h>

namespace kavro {

enum class TagEnd : uint8_t { first, last };

// The 32-byte id of the first (or last) tag named "e" whose value is one.
std::optional<std::array<uint8_t, 32>> e_target(std::string_view tags_block, TagEnd end);

// Each 32-byte-id value of the tags named `name`, in order.
void for_each_hex32(std::string_view tags_block, std::string_view name, absl::FunctionRef<void(const uint8_t*)> f);

}  // namespace kavro
