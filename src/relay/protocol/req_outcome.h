// What the stored part of a REQ gives, inline or from its query task: the
// events' JSON texts in answer order and the boundary sequence, or the error
// that closes the subscription.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace kavro {

struct ReqAnswer {
  // Shared with the JSON cache and other replies; never changed.
  std::vector<std::shared_ptr<const std::string>> events;
  // The store's next seq in the query's snapshot: every stored event below it
  // was visible to the query, none from it on.
  uint64_t boundary = 1;
};

// A failure may hold Restricted (refused with code 2) or Cancelled (dropped).
using QueryOutcome = Result<ReqAnswer>;

}  // namespace kavro
