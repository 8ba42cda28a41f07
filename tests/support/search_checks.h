// What the search index holds, beside what it should hold, for the tests of
// its indexer.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace kavro {

class SearchIndex;
class Store;

// The seq of every live document of the index's current searcher, sorted,
// with repeats: a document indexed twice shows twice.
std::vector<uint64_t> indexed_seqs(const SearchIndex& index);

// The seqs below `below` that the index should hold, sorted: linked, the
// current version of their event, and with something searchable.
std::vector<uint64_t> indexable_seqs(const Store& store, const SearchIndex& index, uint64_t below);

// The next_seq of the index's last commit; none without a payload.
std::optional<uint64_t> committed_next_seq(const SearchIndex& index);

// Whether the index's current searcher holds a document of `seq`.
bool holds(const SearchIndex& index, uint64_t seq);

}  // namespace kavro
