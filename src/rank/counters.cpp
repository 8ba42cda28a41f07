/*
 * Holds one process-wide atomic count, created on the first call.
 */
#include "rank/counters.h"

namespace kavro {

std::atomic<uint64_t>& ranked_walks_cut_short() {
  static std::atomic<uint64_t> count{0};
  return count;
}

}  // namespace kavro
