// The stored HyperLogLog sketches of popular tags keys: promotion by the tally
// and the true count, incremental updates at insert, and the full computation
// from a key's values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/thread_annotations.h"
#include "base/writer_thread.h"
#include "lmdb/lmdb.h"
#include "tally/tally.h"

namespace kavro {

class Hll;
class Store;
class WriteTxn;

// What the sketches keep while the store is open (StoreCounters::hll): the
// tally, which the writer thread increments while read-ahead threads estimate
// (tally.h), and the tags keys' HyperLogLog offsets, so that a popular key
// isn't parsed and hashed on every insert; emptied whole when it reaches
// 100,000 keys.
struct HllCounters {
  TallySketch tally;
  Mutex offsets_mu;
  std::unordered_map<std::string, uint8_t> offsets GUARDED_BY(offsets_mu);
};

// Insert, once per tags key of the stored event, after writing its tags entry:
// updates the key's stored sketch, or promotes the key once both its tally
// and its true value count reach 1000.
LmdbStatus update_hll(Store& store, WriteTxn& wtxn, std::string_view tags_key, const uint8_t* pubkey32)
    REQUIRES(writer_thread);
// A read-ahead's part of update_hll, in a snapshot and writing nothing: for a
// key whose tally nears promotion, its stored sketch and, when it has none,
// its value count and, when that nears promotion too, its registers.
LmdbStatus read_ahead_hll(const Store& store, Txn& txn, std::string_view tags_key);
// The key's registers from its values' authors, expired events left out; stores nothing.
LmdbResult<Hll> compute_hll(const Store& store, Txn& txn, std::string_view tags_key);
// The stored sketch, else one computed (and not stored).
LmdbResult<Hll> read_hll(const Store& store, Txn& txn, std::string_view tags_key);

}  // namespace kavro
