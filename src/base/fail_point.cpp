/*
 * Holds the process-wide fail point hook, null until one is stored.
 */
#include "base/fail_point.h"

namespace kavro {

std::atomic<FailPointHook>& fail_point_hook() {
  static std::atomic<FailPointHook> hook{nullptr};
  return hook;
}

}  // namespace kavro
