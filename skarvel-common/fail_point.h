// A seam for failure tests: named points in the engine's file code where a
// test makes the step fail with an errno. Nothing is installed outside
// tests, so each point costs one relaxed load.
#pragma once

#include <atomic>

namespace skarvel {

// Returns 0 to go on, or the errno the point then fails with.
using FailPointHook = int (*)(const char* where);

std::atomic<FailPointHook>& fail_point_hook();

inline int fail_point(const char* where) {
  FailPointHook h = fail_point_hook().load(std::memory_order_relaxed);
  return h ? h(where) : 0;
}

}  // namespace skarvel
