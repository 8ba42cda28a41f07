#include "search_index/query_build.h"

#include "filter/filter.h"
#include "search_index/search_index.h"

namespace kavro {

QueryScope QueryScope::of(const SearchIndex& index) {
  return QueryScope{index.fields, index.excluded_kinds, index.tag_names};
}

}  // namespace kavro
