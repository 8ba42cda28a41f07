/*
 * Narrows a filter by a sorted list of excluded kinds, hiding them when it names no kinds and
 * otherwise removing them from those it names.
 */
#include "query/search_port.h"

#include <algorithm>

#include "filter/filter.h"

namespace kavro {

void leave_out_textless_kinds(Filter& f, std::span<const uint16_t> excluded) {
  if (excluded.empty() || (f.search && f.search->autocomplete)) return;
  const auto is_excluded = [&](uint16_t kind) { return std::binary_search(excluded.begin(), excluded.end(), kind); };
  if (!f.kinds) {
    f.hidden_kinds.insert(f.hidden_kinds.end(), excluded.begin(), excluded.end());
    std::sort(f.hidden_kinds.begin(), f.hidden_kinds.end());
    f.hidden_kinds.erase(std::unique(f.hidden_kinds.begin(), f.hidden_kinds.end()), f.hidden_kinds.end());
    return;
  }
  std::erase_if(*f.kinds, is_excluded);
  // Only excluded kinds were named, so nothing can match.
  if (f.kinds->empty()) f.never = true;
}

}  // namespace kavro
