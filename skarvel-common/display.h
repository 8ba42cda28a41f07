// Display texts of the engine: byte counts in memory-limit errors, dates in
// shown terms.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace skarvel {

// "999 B" below 1000, else the value in the largest unit it reaches with two
// decimals: "1.50 KB", "1000.00 KB" for 999999, up to PB.
std::string format_byte_count(uint64_t bytes);

// A DateTime (signed nanoseconds since 1970-01-01T00:00:00Z) as RFC 3339 in
// UTC, "1970-01-01T00:00:01.5Z": the fraction only when non-zero, without
// its trailing zeros.
std::string format_datetime(int64_t nanos);

// Shortest text that reads back as `f`, with ".0" on whole numbers and the
// exponent without "+": "1.0", "-0.0", "1.5e300", "NaN", "inf".
std::string format_f64(double f);
// The same for a float: its own shortest text, "0.1" for 0.1f.
std::string format_f32(float f);

// A text in double quotes as structural forms show it: `"` `\` \n \r \t \0
// escaped, other controls and DEL as \u{x}, bytes that are not UTF-8 as
// \xNN, the rest raw.
std::string debug_quote(std::string_view text);

}  // namespace skarvel
