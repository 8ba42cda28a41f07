// Putting the hits of a search in the order its sort asks for: relevance,
// newest first, or the rank of a ranked sort; and the first hit of each
// author.
#pragma once

#include <absl/container/flat_hash_set.h>

#include <array>
#include <cstdint>
#include <vector>

#include "filter/filter.h"
#include "lmdb/lmdb.h"
#include "rank/ranked_walk.h"

namespace kavro {

class Store;

struct ScoredHit {
  SearchHit hit;
  float score = 0;
};

// Score descending (the floats' total order), then created_at descending,
// then id ascending; the scores dropped.
std::vector<SearchHit> sort_hits_by_relevance(std::vector<ScoredHit> hits);

// created_at descending, then id ascending.
void sort_hits_by_time(std::vector<SearchHit>& hits);

// Keeps the hits that have a score for the sort's rank kind, best first
// (score descending, then created_at descending, then id ascending). A
// profile search sorted by controversial or rising scores each profile by
// its author's place among the authors of that kind's best entries; a
// profile whose author is not among them is dropped. On an error the list is
// left empty. The score records are read on threads of `txn`'s very
// snapshot when there are many hits (map_on_threads).
Status rank_candidates(const Store& store, Txn& txn, const Filter& filter, Sort sort, std::vector<SearchHit>& hits);

// Drops every hit whose author `seen` holds already, adding the others'
// authors; earlier hits win.
void retain_distinct_authors(std::vector<SearchHit>& hits, absl::flat_hash_set<std::array<uint8_t, 32>>& seen);

}  // namespace kavro
