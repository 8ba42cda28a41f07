// The segments of one commit, opened: what searches of that point in time
// run on, and the BM25 statistics summed over them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "skarvel-common/error.h"
#include "skarvel/src/index/index.h"
#include "skarvel/src/index/segment_reader.h"
#include "skarvel/src/query/query.h"

namespace skarvel {

class Searcher final : public SearcherView {
 public:
  // Opens every segment of `metas`, in their order. Errors: the first
  // segment's that fails to open.
  static Result<std::shared_ptr<const Searcher>> open(const Index& index, const std::vector<SegmentMeta>& metas);

  const Index& index() const { return index_; }
  const std::vector<SegmentReader>& segment_readers() const { return readers_; }

  const Schema& schema() const override { return index_.schema(); }
  size_t num_segments() const override { return readers_.size(); }
  const SegmentView& segment(size_t ord) const override { return readers_[ord]; }

  Result<uint64_t> total_num_tokens(Field field) const override;
  Result<uint64_t> total_num_docs() const override;
  Result<uint64_t> doc_freq(const Term& term) const override;

 private:
  Searcher(Index index, std::vector<SegmentMeta> metas, std::vector<SegmentReader> readers)
      : index_(std::move(index)), metas_(std::move(metas)), readers_(std::move(readers)) {}
  Index index_;
  // Held for the searcher's life: a meta alive in the index's inventory
  // keeps garbage collection off its segment's files.
  std::vector<SegmentMeta> metas_;
  std::vector<SegmentReader> readers_;
};

}  // namespace skarvel
