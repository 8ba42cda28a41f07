// Which segments to merge. The log policy sorts segments by size, cuts them
// into levels a fixed width apart on a base-2 log scale, and proposes every
// level holding enough segments, or one holding a segment with too many
// deleted documents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "skarvel/src/index/index_meta.h"

namespace skarvel {

// Segments to merge into one.
struct MergeProposal {
  std::vector<SegmentId> segment_ids;
  bool operator==(const MergeProposal&) const = default;
};

class MergePolicy {
 public:
  virtual ~MergePolicy() = default;
  virtual std::string debug() const = 0;
  // Pure: reads the metas and the policy's own settings only.
  virtual std::vector<MergeProposal> compute_merge_candidates(std::span<const SegmentMeta> segments) const = 0;
};

// Plans no merge: for tests about the segments the writer flushes.
class NoMergePolicy final : public MergePolicy {
 public:
  std::string debug() const override { return "NoMergePolicy"; }
  std::vector<MergeProposal> compute_merge_candidates(std::span<const SegmentMeta>) const override { return {}; }
};

class LogMergePolicy final : public MergePolicy {
 public:
  // A level is proposed when it holds at least this many segments.
  size_t min_num_segments = 8;
  // Segments with more live documents are never proposed.
  size_t max_docs_before_merge = 10000000;
  // Live-document counts below this count as this many when sizing levels.
  uint32_t min_layer_size = 10000;
  // The width of a level on the log2 scale.
  double level_log_size = 0.75;
  // A level is also proposed when one of its segments has a deleted ratio
  // above this; at 1.0 deletes never trigger a merge.
  float del_docs_ratio_before_merge = 1.0f;

  // "LogMergePolicy { min_num_segments: 8, max_docs_before_merge: 10000000,
  // min_layer_size: 10000, level_log_size: 0.75, del_docs_ratio_before_merge: 1.0 }".
  std::string debug() const override;
  std::vector<MergeProposal> compute_merge_candidates(std::span<const SegmentMeta> segments) const override;
};

}  // namespace skarvel
