// A segment written in memory by the real writers, as the query side reads it.
#pragma once

#include <memory>
#include <utility>

#include "skarvel/src/query/segment_view.h"
#include "skarvel/tests/support/memory_segment.h"

namespace skarvel::test {

class MemorySegmentView final : public SegmentView {
 public:
  explicit MemorySegmentView(MemorySegment segment) : segment_(std::move(segment)) {}
  uint32_t max_doc() const override { return segment_.max_doc(); }
  uint32_t num_docs() const override { return segment_.num_docs(); }
  const AliveBitSet* alive_bitset() const override { return segment_.alive_bitset(); }
  Result<std::shared_ptr<const InvertedIndexReader>> inverted_index(Field field) const override {
    return segment_.inverted_index(field);
  }
  const FieldNormReaders* fieldnorm_readers() const override { return segment_.fieldnorm_readers().get(); }

 private:
  MemorySegment segment_;
};

}  // namespace skarvel::test
