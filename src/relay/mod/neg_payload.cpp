/*
 * Turns hex text into bytes and narrows a parsed filter list to at most one filter.
 */
#include "relay/mod/neg_payload.h"

#include <utility>

namespace kavro {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::vector<uint8_t>> parse_hex_bytes(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out(text.size() / 2);
  bool bad = false;
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_value(text[2 * i]);
    const int lo = hex_value(text[2 * i + 1]);
    // Only noted here, so the loop runs its full length; an invalid digit's -1 masks to 15, but
    // that output is dropped below.
    bad |= hi < 0 || lo < 0;
    out[i] = static_cast<uint8_t>(((hi & 0xF) << 4) | (lo & 0xF));
  }
  if (bad) return std::nullopt;
  return out;
}

Result<std::optional<Filter>> single_filter(Result<std::vector<Filter>> parsed) {
  if (!parsed) return std::move(parsed).error();
  std::vector<Filter>& list = parsed.value();
  // An empty list is no error, just no filter; of several, the last is taken.
  if (list.empty()) return std::optional<Filter>();
  return std::optional<Filter>(std::move(list.back()));
}

}  // namespace kavro
