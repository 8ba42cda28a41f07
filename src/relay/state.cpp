#include "relay/state.h"

#include <thread>

namespace kavro {

size_t RelayState::default_query_permits() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

}  // namespace kavro
