// The writer thread's batches (batch.cpp), writer thread only: one
// transaction for up to 10,000 events, the live hand-off before the commit,
// one answer per event, and the one-at-a-time retry of a batch that failed;
// the slow-batch warning and the batch histograms; queueing a deletion, which
// shares the batch's bookkeeping of deletions queued in a transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/derived_prep.h"
#include "store/insert_outcome.h"
#include "writer/neighbours.h"
#include "writer/phases.h"
#include "writer/request.h"

namespace kavro {

class Store;

// One event of a batch.
struct WriteJob {
  std::optional<std::vector<IndexEntry>> prefetched;
  SharedRecord record;
  WriteReply reply;
  std::optional<DerivedPrep> prepared = std::nullopt;
};

// Stores the batch in one transaction and answers every job; a failed batch
// is retried one event at a time. The stored events go to `shards` before
// the commit unless `handoff_done`.
void write_batch(Store& store, std::vector<WriteJob>& batch, const SearchFeed* search, LiveShards* shards,
                 bool handoff_done) REQUIRES(writer_thread);

// Queues the deletion below meta "next_seq" in a write transaction of its own.
QueuedSpec queue_deletion(Store& store, Spec spec) REQUIRES(writer_thread);

// Kept for the slow-batch warning.
struct SlowWrites {
  uint64_t count = 0;
  std::optional<MonoClock::time_point> last_said;
};

// Observes the batch's writes in the two latency histograms and warns about
// slow ones, at most every 10 s; the warning logged, if any.
std::optional<std::string> report_slow_batch(const std::vector<SharedRecord>& records,
                                             const std::vector<MonoClock::time_point>& queued,
                                             MonoClock::time_point batch_start,
                                             std::optional<PhaseDuration> longest, SlowWrites& slow,
                                             MonoClock::time_point now = MonoClock::now());

// kavro_relay_write_queue_wait_seconds and kavro_relay_write_batch_seconds.
Histogram& write_queue_wait_seconds();
Histogram& write_batch_seconds();

}  // namespace kavro
