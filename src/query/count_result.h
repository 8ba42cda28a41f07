// The value of a finished NIP-45 count, shared by the counting code and the
// replies that carry it.
#pragma once

#include <cstdint>
#include <optional>

#include "hll/hll.h"

namespace kavro {

// The number of matching events (or of distinct authors), and the registers
// for the filters that estimate distinct authors.
struct CountResult {
  uint64_t count = 0;
  std::optional<Hll> hll;
  bool operator==(const CountResult&) const = default;
};

}  // namespace kavro
