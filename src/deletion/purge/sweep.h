// The index sweep of a large deletion: undoing what its events counted
// toward, sweeping the seven index tables once each in key order, removing the
// records; one chunk a worker turn.
#pragma once

#include <cstdint>
#include <vector>

#include "base/writer_thread.h"
#include "deletion/purge/stage.h"
#include "lmdb/lmdb.h"

namespace kavro {

class Store;
class WriteTxn;

namespace Sweep {
// One chunk of the current stage in the worker's transaction; the events it
// removed. The chunk works on a copy of the stage and advances it only when
// it succeeds: a failed chunk leaves the stage as it was. The memtable is merged whole beforehand (the
// worker's duty). `now`: wall-clock seconds, for the relinking of older
// versions; `removed` gets the seqs removed.
LmdbResult<uint64_t> run_chunk(SweepState& state, Store& store, WriteTxn& wtxn, uint64_t limit, uint32_t now,
                               std::vector<uint64_t>& removed) REQUIRES(writer_thread);
// The sweeps' read-ahead threads still running; each ends soon after its
// sweep lets go of it.
uint64_t read_ahead_threads();
}  // namespace Sweep

}  // namespace kavro
