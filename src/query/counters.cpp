/*
 * Holds the process's one set of query counters, built on first use.
 */
#include "query/counters.h"

namespace kavro {

QueryCounters& query_counters() {
  static QueryCounters counters;
  return counters;
}

}  // namespace kavro
