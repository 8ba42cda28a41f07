#include "search_index/search_count.h"

#include "filter/filter.h"
#include "search_index/search_index.h"
#include "store/store.h"

namespace kavro {

Status SearchIndex::add_search_matches(const Store& store, Txn& txn, const Filter& filter,
                                       absl::flat_hash_set<uint64_t>& seqs) const {
  return kavro::add_search_matches(*this, store, txn, filter, seqs);
}

Status add_search_matches(const SearchIndex&, const Store&, Txn&, const Filter&, absl::flat_hash_set<uint64_t>&) {
  return Error("counting word searches isn't built yet");
}

}  // namespace kavro
