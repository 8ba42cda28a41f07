// The read-ahead of a write: a preparing thread repeats the reads the insert
// will make, in a snapshot of its own, so that the single writer finds their
// pages in memory.
#pragma once

#include <cstdint>
#include <string_view>

namespace kavro {

class Store;
struct PrefetchState;

// Where a read-ahead stopped.
enum class PrefetchEnd : uint8_t {
  no_snapshot,  // the read transaction couldn't begin
  undecodable,  // the record doesn't decode
  stored,       // the id is stored already: insert reads nothing more
  deleted,      // a stored deletion covers it
  superseded,   // an older version that no history keeps: insert reads nothing more
  failed,       // a read failed
  done,         // every read of the insert
};

// Reads, in a snapshot of its own, what inserting the record will read;
// raises the state's "useful until" when that brought pages in from disk.
PrefetchEnd prefetch_insert(Store& store, PrefetchState& state, std::string_view record);

}  // namespace kavro
