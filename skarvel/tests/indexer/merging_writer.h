// What the tests of a writer that merges as it goes share: a log policy
// lowered so that a few small segments make a level, and the writer's own
// merge body with calls at its start and end, to watch or arm it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "skarvel/src/index/index.h"
#include "skarvel/src/indexer/apply_deletes.h"
#include "skarvel/src/indexer/merge_policy.h"
#include "skarvel/src/indexer/merger.h"
#include "skarvel/src/indexer/segment_updater.h"

namespace skarvel::test {

// Merges every `min_num_segments` small segments, and a segment a third of
// whose documents are deleted on its own.
inline std::shared_ptr<const MergePolicy> lowered_log_policy(size_t min_num_segments) {
  auto policy = std::make_shared<LogMergePolicy>();
  policy->min_num_segments = min_num_segments;
  policy->min_layer_size = 10;
  policy->max_docs_before_merge = 100000;
  policy->del_docs_ratio_before_merge = 0.3f;
  return policy;
}

// The writer's merge body, with `on_start` called before it and `on_end`
// after it on the merge thread, whatever its outcome. The inner body never
// sees the updater's kill (only the updater sets a merger's flag): use it
// where the writer is not dropped with merges running.
class WatchedMerger final : public SegmentMerger {
 public:
  WatchedMerger(const Index& index, std::function<void()> on_start, std::function<void()> on_end = [] {})
      : inner_(index, std::make_shared<SegmentDeletesAdvancer>(index)),
        on_start_(std::move(on_start)),
        on_end_(std::move(on_end)) {}
  Result<std::optional<SegmentEntry>> merge(const std::vector<SegmentEntry>& inputs, Opstamp target) override {
    SKARVEL_TRY(cancel().check());
    on_start_();
    Result<std::optional<SegmentEntry>> out = inner_.merge(inputs, target);
    on_end_();
    return out;
  }

 private:
  IndexSegmentMerger inner_;
  const std::function<void()> on_start_;
  const std::function<void()> on_end_;
};

}  // namespace skarvel::test
