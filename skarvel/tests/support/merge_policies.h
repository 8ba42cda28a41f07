// Merge policies the index-shape tests pin.
#pragma once

#include <memory>

#include "skarvel/src/indexer/merge_policy.h"

namespace skarvel::test {

// Every segment in one level, merged as soon as there are two.
inline std::shared_ptr<const MergePolicy> merge_everything() {
  auto policy = std::make_shared<LogMergePolicy>();
  policy->min_num_segments = 2;
  policy->min_layer_size = 1'000'000;
  policy->max_docs_before_merge = 1'000'000'000;
  return policy;
}

}  // namespace skarvel::test
