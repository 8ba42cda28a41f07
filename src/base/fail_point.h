// A seam for crash and failure tests: named points in the storage engine where
// a test may inject an error code or end the process. Nothing is installed in
// the relay itself, so each point costs one relaxed load.
#pragma once

#include <atomic>

namespace kavro {

// Returns 0 to go on, or an error code the point then fails with. May also
// kill the process (crash tests do).
using FailPointHook = int (*)(const char* where);

std::atomic<FailPointHook>& fail_point_hook();

inline int fail_point(const char* where) {
  FailPointHook h = fail_point_hook().load(std::memory_order_relaxed);
  return h ? h(where) : 0;
}

}  // namespace kavro
