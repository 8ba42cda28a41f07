// Small pieces of NEG-OPEN and NEG-MSG: the hex payload, the one filter a
// NEG-OPEN runs, and its text when the filter is missing.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "filter/filter.h"

namespace kavro {

// Hex digit pairs (either case) as bytes; none for an odd length or any
// other character. The empty text gives no bytes.
std::optional<std::vector<uint8_t>> parse_hex_bytes(std::string_view text);

// The parse error unchanged; else the list's last filter (the others are
// dropped), none for an empty list.
Result<std::optional<Filter>> single_filter(Result<std::vector<Filter>> parsed);

// The answer to a NEG-OPEN whose filter is missing or no JSON object.
constexpr std::string_view neg_open_filter_missing = "invalid: NEG-OPEN requires a filter";

}  // namespace kavro
