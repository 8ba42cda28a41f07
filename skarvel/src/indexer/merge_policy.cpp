/*
 * Plans merges from segment metas alone. Segments with too many live documents are dropped, the
 * rest are ordered from largest to smallest and cut into consecutive runs, and a run is proposed
 * when it is long enough or holds a segment with too many deletes. Runs do not overlap, so a
 * segment lands in at most one proposal of a call.
 */
#include "skarvel/src/indexer/merge_policy.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "skarvel-common/display.h"

namespace skarvel {

std::string LogMergePolicy::debug() const {
  return fmt::format(
      "LogMergePolicy {{ min_num_segments: {}, max_docs_before_merge: {}, min_layer_size: {}, level_log_size: {}, "
      "del_docs_ratio_before_merge: {} }}",
      min_num_segments, max_docs_before_merge, min_layer_size, format_f64(level_log_size),
      format_f32(del_docs_ratio_before_merge));
}

std::vector<MergeProposal> LogMergePolicy::compute_merge_candidates(std::span<const SegmentMeta> segments) const {
  std::vector<SegmentMeta> kept;
  for (const SegmentMeta& s : segments) {
    if (uint64_t{s.num_docs()} <= uint64_t{max_docs_before_merge}) kept.push_back(s);
  }
  if (kept.empty()) return {};
  // Ordered by max_doc, but sized by live documents below.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const SegmentMeta& a, const SegmentMeta& b) { return a.max_doc() > b.max_doc(); });

  const auto deleted_ratio_too_high = [&](const SegmentMeta& s) {
    // An empty segment counts as ratio 0, since 0 / 0 would give NaN.
    if (s.max_doc() == 0) return 0.0f > del_docs_ratio_before_merge;
    const float ratio = static_cast<float>(s.num_deleted_docs()) / static_cast<float>(s.max_doc());
    return ratio > del_docs_ratio_before_merge;
  };

  std::vector<MergeProposal> out;
  double current = std::numeric_limits<double>::max();
  size_t level_start = 0;
  double level_key = 0;
  const auto close_level = [&](size_t end) {
    const std::span<const SegmentMeta> level(kept.data() + level_start, end - level_start);
    if (level.empty()) return;
    if (level.size() >= min_num_segments || std::any_of(level.begin(), level.end(), deleted_ratio_too_high)) {
      MergeProposal p;
      for (const SegmentMeta& s : level) p.segment_ids.push_back(s.id());
      out.push_back(std::move(p));
    }
  };
  // A level is measured from the segment that opened it, not from the previous one. With the
  // default settings 100000 live documents give 16.61 and 70000 give 16.10, less than 0.75 below,
  // so they share a level; 50000 give 15.61 and open the next.
  for (size_t i = 0; i < kept.size(); ++i) {
    const double size = std::log2(static_cast<double>(std::max(min_layer_size, kept[i].num_docs())));
    if (size < current - level_log_size) current = size;
    if (i == 0) {
      level_key = current;
    } else if (current != level_key) {
      close_level(i);
      level_start = i;
      level_key = current;
    }
  }
  close_level(kept.size());
  return out;
}

}  // namespace skarvel
