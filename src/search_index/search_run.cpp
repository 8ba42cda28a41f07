#include "search_index/search_run.h"

#include "filter/filter.h"
#include "search_index/search_index.h"
#include "store/store.h"

namespace kavro {

Result<std::vector<SearchHit>> SearchIndex::search(const Store& store, Txn& txn, const Filter& filter, uint64_t limit,
                                                   uint32_t now) const {
  return run_search(*this, store, txn, filter, limit, now);
}

Result<std::vector<SearchHit>> run_search(const SearchIndex&, const Store&, Txn&, const Filter&, uint64_t, uint32_t) {
  return std::vector<SearchHit>{};
}

}  // namespace kavro
