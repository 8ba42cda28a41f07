/*
 * Owns the one hook slot that every fail_point call reads.
 */
#include "skarvel-common/fail_point.h"

namespace skarvel {

std::atomic<FailPointHook>& fail_point_hook() {
  static std::atomic<FailPointHook> hook{nullptr};
  return hook;
}

}  // namespace skarvel
