// The top-documents collector is part of the engine's public API; engine
// code keeps including it from here, with the merge's definition.
#pragma once

#include <skarvel/top_docs.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "skarvel-common/error.h"
#include "skarvel/src/collector/top_n_buffer.h"
#include "skarvel/src/docset/docset.h"
#include "skarvel/src/executor/executor.h"
#include "skarvel/src/query/query.h"
#include "skarvel/src/query/segment_view.h"
#include "skarvel/src/query/weight.h"

namespace skarvel {

// Merges the segments' hits into one page by pushing them all through a single bounded buffer,
// sorting what survives and skipping the first offset entries. The input lists need no order of
// their own. Equal features are ranked by segment ordinal and then by document id, which keeps
// pages consistent between calls with different offsets.
template <typename Feature>
std::vector<RankedDoc<Feature>> merge_segment_results(const std::vector<std::vector<RankedDoc<Feature>>>& results,
                                                      size_t limit, size_t offset) {
  SKARVEL_CHECK(limit > 0, "Limit must be greater than 0");
  TopNBuffer<Feature, DocAddress> buffer(saturating_add(limit, offset));
  for (const auto& segment : results)
    for (const RankedDoc<Feature>& d : segment) buffer.push(d.feature, d.address);
  const auto sorted = std::move(buffer).into_sorted();
  std::vector<RankedDoc<Feature>> page;
  // Also keeps the subtraction below from wrapping.
  if (offset >= sorted.size()) return page;
  page.reserve(std::min(limit, sorted.size() - offset));
  // With limit 2 and offset 1, features 9, 7, 5, 3 give 7 and 5.
  for (size_t i = offset; i < sorted.size() && page.size() < limit; ++i)
    page.push_back({sorted[i].feature, sorted[i].doc});
  return page;
}

}  // namespace skarvel
