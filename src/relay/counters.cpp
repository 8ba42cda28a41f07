/*
 * Holds the process's single RelayCounters, built thread-safely on first use.
 */
#include "relay/counters.h"

namespace kavro {

RelayCounters& relay_counters() {
  static RelayCounters counters;
  return counters;
}

}  // namespace kavro
