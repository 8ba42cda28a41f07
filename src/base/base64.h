// Base64 with the standard alphabet and "=" padding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavro {

std::string base64_encode(std::string_view bytes);
void base64_encode_into(std::string& out, std::string_view bytes);

// The bytes, only when encoding them again gives back exactly `text`: not empty, a
// multiple of 4 long, at most two "=" at the end, and zero bits after the last byte.
std::optional<std::string> base64_decode_canonical(std::string_view text);
// The same test, appending the bytes to `out`; on false `out` is left as it was.
bool base64_decode_canonical_into(std::string& out, std::string_view text);

}  // namespace kavro
