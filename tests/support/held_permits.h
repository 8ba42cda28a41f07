// Taking every permit of a semaphore, so that the tasks that need one wait.
#pragma once

#include <vector>

#include "runtime/semaphore.h"

namespace kavro::test {

// Appends every permit `s` can give now to `into`.
inline void take_every_permit(AsyncSemaphore& s, std::vector<SemaphorePermit>& into) {
  for (SemaphorePermit p = s.try_acquire(); p.held(); p = s.try_acquire()) into.push_back(std::move(p));
}

}  // namespace kavro::test
