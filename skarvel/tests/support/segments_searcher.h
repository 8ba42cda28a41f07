// A searcher over segments a test made: the schema it is given, the
// segments in order and the statistics summed over them.
#pragma once

#include <vector>

#include "skarvel/src/query/query.h"

namespace skarvel::test {

class SegmentsSearcher final : public SearcherView {
 public:
  SegmentsSearcher(Schema schema, std::vector<const SegmentView*> segments)
      : schema_(std::move(schema)), segments_(std::move(segments)) {}

  const Schema& schema() const override { return schema_; }
  size_t num_segments() const override { return segments_.size(); }
  const SegmentView& segment(size_t ord) const override { return *segments_[ord]; }
  Result<uint64_t> total_num_tokens(Field field) const override { return sum_total_num_tokens(*this, field); }
  Result<uint64_t> total_num_docs() const override { return sum_total_num_docs(*this); }
  Result<uint64_t> doc_freq(const Term& term) const override { return sum_doc_freq(*this, term); }

 private:
  Schema schema_;
  std::vector<const SegmentView*> segments_;
};

}  // namespace skarvel::test
