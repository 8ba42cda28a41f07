// The reads an insert makes, in its order: Store::insert runs the ones that
// decide it, and the read-ahead of a write (writer/prefetch.cpp) runs them
// all on a preparing thread, so that what it brings into memory is what the
// writer will read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lmdb/lmdb.h"

namespace kavro {

class Store;
struct RecordView;

// What an insert decides before it writes anything.
struct InsertGate {
  enum class End : uint8_t {
    go,          // the event is stored
    duplicate,   // its id is stored already
    deleted,     // a stored deletion or request to vanish covers it
    superseded,  // an older version that no history keeps
  };
  End end = End::go;
  // The address of a replaceable or addressable kind.
  std::optional<std::string> address;
  // The address's current version, when it has one.
  std::optional<uint64_t> previous;
  // The event becomes the address's current version (always, without an address).
  bool newer = true;
  // Its kind keeps the versions it replaces.
  bool history = false;
};

// The reads that decide an insert, in this order: the id in ids, the
// deletions that could cover the event and, for an address, its current
// version, that version's record as of `now` and, for an older version that
// history keeps, whether the history is full.
LmdbResult<InsertGate> read_insert_gate(const Store& store, Txn& txn, const RecordView& record, uint32_t now);

// Every read of an insert of `record` as of `now`, in its order, writing
// nothing: the gate's; then, for a new current version, the history the
// insert trims, the place of each index entry and, for each tags key, what
// its sketch's upkeep reads (read_ahead_hll). Where the insert would stop;
// go once every read is made.
LmdbResult<InsertGate::End> read_as_insert(const Store& store, Txn& txn, const RecordView& record, uint32_t now);

}  // namespace kavro
