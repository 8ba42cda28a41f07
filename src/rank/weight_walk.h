// The writer's background work that keeps the rankings weighted by the web of
// trust: a step spreads trust through wot_queue, or re-applies one author's
// contributions with the author's new weight. The query-time walk of the
// ranked entries is rank/ranked_walk.h.
#pragma once

#include <cstdint>

#include "base/writer_thread.h"
#include "lmdb/lmdb.h"
#include "writer/neighbours.h"  // RankingTurn

namespace kavro {

class Store;
class Txn;

// What the author's contributions carry now: 1000 with the web of trust
// off, else the author's value in applied (0 when absent).
LmdbResult<int64_t> applied_weight(const Store& store, Txn& txn, const uint8_t* pubkey32);

// One bounded step in a write transaction of its own: whether it did work.
LmdbResult<bool> ranking_walk_step(Store& store) REQUIRES(writer_thread);

// The writer's ranking turn: one ranking_walk_step.
class WeightWalkTurn : public RankingTurn {
 public:
  LmdbResult<bool> step(Store& store) REQUIRES(writer_thread) override { return ranking_walk_step(store); }
};

}  // namespace kavro
