// The writer thread "lmdb-writer": the one holder of the store's write
// transactions. It takes the requests of writer/request.h from its channel,
// stores events in batches (writer/batch.h), one transaction a batch, and
// runs the store's background work and its neighbours' turns
// (writer/neighbours.h) in bounded turns between them. What it owns and the
// handle that joins it are here.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "base/thread_annotations.h"
#include "writer/neighbours.h"
#include "writer/request.h"

namespace kavro {

class Store;

// The after-batch merge thresholds and the deletion filter's save interval;
// tests lower them.
struct WriterLimits {
  uint64_t batch_merge_slots = 1'500'000;
  uint64_t large_batch_merge_slots = 25'000'000;
  MonoClock::duration filter_save_every = std::chrono::seconds(600);
};

// Owned by the writer thread for its whole life. Dropping it closes the
// request channel and answers whatever is still queued "the writer stopped".
struct WriterContext {
  WriterContext() = default;
  WriterContext(WriterContext&&) = default;
  WriterContext& operator=(WriterContext&&) = default;
  ~WriterContext();

  std::unique_ptr<DeletionWorker> purge;
  std::shared_ptr<WriterChannel> requests;
  std::optional<SearchFeed> search;
  std::shared_ptr<Store> store;
  std::shared_ptr<LiveShards> shards;
  std::shared_ptr<RankingTurn> ranking;
  WriterLimits limits;
};

// The writer's join handle, guarded.
struct WriterJoin {
  Mutex mu;
  std::optional<std::thread> thread GUARDED_BY(mu);
  std::shared_ptr<std::atomic<bool>> panicked GUARDED_BY(mu);
};

}  // namespace kavro
