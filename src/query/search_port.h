// What the queries and the relay see of the search index: an interface the
// search index module implements, so that nothing below it includes it.
#pragma once

#include <cstdint>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "base/error.h"
#include "lmdb/lmdb.h"
#include "rank/ranked_walk.h"

namespace kavro {

class Store;
struct Filter;

class SearchPort {
 public:
  virtual ~SearchPort() = default;
  // The first store seq that searches can't find in the index yet: every
  // event below it is in the reader's current searcher. Any thread.
  virtual uint64_t indexed_up_to() const = 0;
  // The kinds whose text the index leaves out (search_excluded_kinds),
  // sorted, without repeats.
  virtual const std::vector<uint16_t>& text_excluded_kinds() const = 0;
  // A word search: at most `limit` live events that match the filter and its
  // search, in the search's order, from the committed index and the newest
  // events it hasn't taken in yet; ranked sorts rank at `now`. REQUIRES: a
  // search with at least one term and no ids. Every hit is read in `txn`
  // and valid while it is open. Errors: the engine's and the store's.
  virtual Result<std::vector<SearchHit>> search(const Store& store, Txn& txn, const Filter& filter, uint64_t limit,
                                                uint32_t now) const = 0;
  // A word search counted: adds to `seqs` the live, current events it
  // matches, the newest ones the index hasn't taken in and every index hit
  // checked on its record. REQUIRES: a search with at least one term and no
  // ids. TooExpensive past 100000 index hits; the engine's and the store's
  // errors.
  virtual Status add_search_matches(const Store& store, Txn& txn, const Filter& filter,
                                    absl::flat_hash_set<uint64_t>& seqs) const = 0;
};

}  // namespace kavro
