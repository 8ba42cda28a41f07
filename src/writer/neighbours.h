// What the writer thread hands work to, each an interface its neighbour
// implements: the live subscription shards, the search indexer's feed, the
// ranking side's background turn and the deletion worker with its pacing.
// A neighbour that is null or absent is not there, and the writer goes on
// without it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "base/writer_thread.h"
#include "lmdb/lmdb.h"
#include "writer/phases.h"
#include "writer/search_feed.h"

namespace kavro {

class Store;

// An encoded record, shared by the write that carries it and every neighbour
// the writer hands it to.
using SharedRecord = std::shared_ptr<const std::string>;

// One stored event for the live subscriptions.
struct LiveEntry {
  uint64_t seq = 0;
  SharedRecord record;
  bool stored = true;
};

// The live subscription threads' shards.
class LiveShards {
 public:
  virtual ~LiveShards() = default;
  // Hands the list (batch order, never empty) to every shard; blocks while a
  // shard's channel is full.
  virtual void broadcast(std::vector<LiveEntry> entries) = 0;
};


// The ranking side's turn between batches: one step of its background work,
// in a write transaction of its own; whether more steps are wanted.
class RankingTurn {
 public:
  virtual ~RankingTurn() = default;
  virtual LmdbResult<bool> step(Store& store) REQUIRES(writer_thread) = 0;
};

// When the deletion worker wants turns: what it tells the writer's wait.
struct PurgeSchedule {
  std::optional<MonoClock::time_point> first_due;  // its first timed item
  uint64_t timed = 0;                              // timed items queued
  uint64_t jobs = 0;
  // Every job is unplanned and a planning thread of its class is running.
  bool every_job_waits_on_planning = false;
  MonoClock::time_point next_chunk{};
};

// The worker sets these when a chunk ends (next_chunk := that end); the
// writer pushes next_chunk back after every batch.
struct PurgePacing {
  MonoClock::time_point next_chunk{};
  MonoClock::time_point last_chunk_end{};
  MonoClock::duration last_chunk_took{};
};

// The deletion worker, run in the writer's purge and queue phases.
class DeletionWorker {
 public:
  virtual ~DeletionWorker() = default;
  // One turn; returns at once before its next chunk is due. Logs its own failures.
  virtual void turn(Store& store, const SearchFeed* search) REQUIRES(writer_thread) = 0;
  // Stops a queued deletion: success or the reason it can't.
  virtual Status cancel(Store& store, uint64_t id) REQUIRES(writer_thread) = 0;
  virtual PurgeSchedule schedule() const = 0;
  virtual PurgePacing& pacing() = 0;
};

// When the deletion worker next wants a turn; `pending`: the deletions in the
// store's current list.
std::optional<MonoClock::time_point> purge_next_turn_at(const PurgeSchedule& s, uint64_t pending,
                                                        MonoClock::time_point now);
// After a batch: a chunk that took d is followed by at least d without one.
void pace_purge(PurgePacing& p);

}  // namespace kavro
