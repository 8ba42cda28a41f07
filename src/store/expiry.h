// Forgetting: the expiry sweep, the writer's removal of events whose
// expiration has passed, a chunk at a time, and the deletion of the records
// removed events left in unlinked.
#pragma once

#include <cstdint>
#include <vector>

#include "base/writer_thread.h"
#include "lmdb/lmdb.h"

namespace kavro {

class Store;

struct SweepResult {
  std::vector<uint64_t> seqs;
  uint64_t handled = 0;
  bool full = false;
};

// Removes up to `chunk` events whose expiration has passed, in a write
// transaction of its own.
LmdbResult<SweepResult> sweep_expired(Store& store, uint64_t chunk) REQUIRES(writer_thread);

// Deletes the records listed in unlinked, 10,000 a transaction, until it is
// empty; how many.
LmdbResult<uint64_t> remove_records_turn(Store& store) REQUIRES(writer_thread);

}  // namespace kavro
