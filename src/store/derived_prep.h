// What the ranking side works out for a write before it is queued.
#pragma once

#include <memory>
#include <optional>

namespace kavro {

// What a ranking side parsed of a record ahead, in a type of its own.
struct DerivedParse {
  virtual ~DerivedParse() = default;
};

// Worked out on the thread that sends a write, so that the writer need not:
// whether a zap receipt's zap request verifies (none: not checked, and the
// writer checks it itself), and what was parsed to find out (none: the
// writer parses the record itself).
struct DerivedPrep {
  std::optional<bool> zap_request_valid;
  std::shared_ptr<const DerivedParse> parsed;
};

}  // namespace kavro
