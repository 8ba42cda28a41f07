// Counting a word search: the seqs of every event it matches, from the
// newest events the index hasn't taken in and from every index hit, each
// checked on its stored record; refused past a bound before any record is
// read.
#pragma once

#include <cstdint>

#include <absl/container/flat_hash_set.h>

#include "base/error.h"
#include "lmdb/lmdb.h"

namespace kavro {

class SearchIndex;
class Store;
struct Filter;

// The most index hits one count takes in.
inline constexpr uint64_t kMaxCountedHits = 100000;

// SearchIndex::add_search_matches: adds to `seqs` the tail's matches, then
// every index hit not in `seqs` yet whose record is live, current and
// matches the filter (and, for autocomplete, whose names begin with the
// words). TooExpensive when the index holds more than `max_hits` hits; the
// engine's and the store's errors. `seqs` then holds part of the answer.
// REQUIRES: a search with at least one term and no ids.
Status add_search_matches(const SearchIndex& index, const Store& store, Txn& txn, const Filter& filter,
                          absl::flat_hash_set<uint64_t>& seqs, uint64_t max_hits = kMaxCountedHits);

}  // namespace kavro
