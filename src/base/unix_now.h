// The wall clock as events count time: whole seconds since 1970.
#pragma once

#include <chrono>
#include <cstdint>

namespace kavro {

// Now as whole seconds since 1970, capped at 2^32 - 1; a clock before 1970 is 0.
inline uint32_t unix_now() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
  if (secs < 0) return 0;
  if (secs > int64_t{UINT32_MAX}) return UINT32_MAX;
  return static_cast<uint32_t>(secs);
}

}  // namespace kavro
