// Unicode case mapping, character by character (a character's full lower-case
// mapping, which may be several characters; no context such as a final sigma).
#pragma once

#include <string>
#include <string_view>

namespace kavro {

// The UTF-8 text lower-cased; invalid sequences are kept as they are.
std::string unicode_lowercase(std::string_view text);

}  // namespace kavro
