// When the deletion worker next wants a turn, and the pacing of its chunks
// between batches.
#include "writer/neighbours.h"

#include <algorithm>
#include <chrono>

namespace kavro {

// ---- the deletion worker's schedule ----

std::optional<MonoClock::time_point> purge_next_turn_at(const PurgeSchedule& s, uint64_t pending,
                                                        MonoClock::time_point now) {
  auto earlier = [&](MonoClock::time_point x) { return s.first_due ? std::min(*s.first_due, x) : x; };
  if (s.jobs == 0) {
    if (pending <= s.timed) return s.first_due;
    return earlier(s.next_chunk);
  }
  if (pending <= s.timed + s.jobs && s.every_job_waits_on_planning) return earlier(now + std::chrono::milliseconds(20));
  return earlier(s.next_chunk);
}

void pace_purge(PurgePacing& p) { p.next_chunk = std::max(p.next_chunk, p.last_chunk_end + p.last_chunk_took); }

}  // namespace kavro
