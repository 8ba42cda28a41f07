// Invoice amounts from arbitrary text: reading never crashes, the case of
// ASCII letters changes nothing, and an amount comes only from a mainnet
// human-readable part whose digits say it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "rank/zap.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<kavro::u128> amount = kavro::bolt11_amount_msat(text);
  std::string upper(text), lower(text);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  require(kavro::bolt11_amount_msat(upper) == amount);
  if (!amount) return 0;
  const size_t one = lower.rfind('1');
  require(one != std::string::npos && lower.compare(0, 4, "lnbc") == 0 && one > 4);
  // Digits, then at most one multiplier.
  const std::string_view part = std::string_view(lower).substr(4, one - 4);
  const bool multiplier = part.back() < '0' || part.back() > '9';
  const std::string_view digits = multiplier ? part.substr(0, part.size() - 1) : part;
  const std::optional<kavro::u128> n = kavro::parse_u128_decimal(digits, false);
  require(n.has_value());
  if (!multiplier) require(*amount == *n * 100000000000u);
  else if (part.back() == 'p') require(*amount == *n / 10);
  else require(*amount >= *n);
  return 0;
}
