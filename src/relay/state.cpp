/*
 * Builds the shared relay state. Members initialise in their declared order, so `monitors` exists
 * before make_intake gets a reference to it, and an empty maker leaves `intake` null.
 */
#include "relay/state.h"

#include <thread>
#include <utility>

#include "base/error.h"

namespace kavro {

RelayState::RelayState(RelaySettings s, Runtime& rt, const Store& st, const Handlers& h, size_t monitor_shards,
                       const IntakeMaker& make_intake, size_t query_permits,
                       std::shared_ptr<const SearchPort> search_index)
    : settings(std::move(s)),
      runtime(rt),
      store(st),
      handlers(h),
      search_index(std::move(search_index)),
      monitors(monitor_shards),
      intake(make_intake ? make_intake(monitors) : nullptr),
      queries(query_permits) {
  // Tests the member, since `s` has been moved from by now.
  if (!settings.auth_kinds) invariant_failed("a relay's settings came without their protected kinds");
}

size_t RelayState::default_query_permits() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

}  // namespace kavro
