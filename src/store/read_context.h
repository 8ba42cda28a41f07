// What a query reads with, around the caller's snapshot.
#pragma once

#include <cstdint>
#include <memory>

#include "lmdb/lmdb.h"

namespace kavro {

class HeadersFile;
class PendingMatcher;
class Store;

// The snapshot, the queued deletions as loaded when the context was made (they
// stay valid if the slot is swapped meanwhile), the headers file and the time.
struct ReadContext {
  std::shared_ptr<const Store> store;
  Txn txn;
  std::shared_ptr<const PendingMatcher> matcher;
  std::shared_ptr<HeadersFile> headers;  // null when the store has none
  uint32_t now = 0;
  // Whether unlinked holds a key in this snapshot.
  bool unlinked_nonempty = false;
};

// The context a query reads with, around the caller's snapshot.
LmdbResult<ReadContext> read_context(std::shared_ptr<const Store> store, Txn txn);

}  // namespace kavro
