// What the ranking side works out for a write before it is queued.
#pragma once

#include <optional>

namespace kavro {

// Worked out on the thread that sends a write, so that the writer need not:
// whether a zap receipt's zap request verifies (none: not checked, and the
// writer checks it itself).
struct DerivedPrep {
  std::optional<bool> zap_request_valid;
};

}  // namespace kavro
