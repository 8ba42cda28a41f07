/*
 * Decodes a hex payload into bytes and picks the one filter kept from a parsed list.
 */
#include "relay/protocol/neg_payload.h"

#include <utility>

#include "base/text.h"

namespace kavro {

// "0aFF" gives the two bytes 0x0a and 0xff; "abc" is refused for its odd length before any
// decoding.
std::optional<std::vector<uint8_t>> parse_hex_bytes(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out(text.size() / 2);
  if (!decode_hex(text, out.data(), out.size(), HexLetters::either)) return std::nullopt;
  return out;
}

Result<std::optional<Filter>> single_filter(Result<std::vector<Filter>> parsed) {
  if (!parsed) return std::move(parsed).error();
  std::vector<Filter>& list = parsed.value();
  if (list.empty()) return std::optional<Filter>();
  return std::optional<Filter>(std::move(list.back()));
}

}  // namespace kavro
