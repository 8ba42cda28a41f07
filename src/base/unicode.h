// Unicode case mapping, character by character (a character's full lower-case
// mapping, which may be several characters; no context such as a final sigma),
// and writing a code point as UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace kavro {

// Appends the code point (at most U+10FFFF) as UTF-8.
void append_utf8(std::string& out, char32_t cp);

// The Unicode White_Space property.
bool is_unicode_white_space(char32_t cp);
// Whether the UTF-8 text holds a White_Space character (invalid bytes are none).
bool has_unicode_white_space(std::string_view text);
// The UTF-8 text without its leading and trailing White_Space characters.
std::string_view trim_unicode_white_space(std::string_view text);

// The UTF-8 text lower-cased; invalid sequences are kept as they are.
std::string unicode_lowercase(std::string_view text);

}  // namespace kavro
