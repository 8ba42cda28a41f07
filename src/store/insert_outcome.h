// What an insert is given and what becomes of it: an event's index entries
// and the insert's outcome, which the writer's requests carry.
#pragma once

#include <cstdint>
#include <string>

#include "lmdb/lmdb.h"

namespace kavro {

// One secondary index entry of an event: the table and the key; the value is
// always the event's IndexValue.
struct IndexEntry {
  Table table;
  std::string key;
};

// What became of one insert. The codes are what callers switch on.
struct InsertOutcome {
  enum Code : int {
    error = -1,         // a table operation failed: the transaction must not commit
    stored = 0,         // the current version, or a plain event
    stored_older = 1,   // an older version, kept in history only
    duplicate = 2,
    superseded = 3,     // an older version that is not kept
    expired = 4,
    deleted = 5,        // a stored deletion or request to vanish covers it
  };
  Code code = error;
  uint64_t seq = 0;    // stored and stored_older
  int lmdb_code = 0;   // error
  static InsertOutcome failed(LmdbError e) { return {error, 0, e.code}; }
};

}  // namespace kavro
