// What a query needs of one segment while it builds and runs its scorers.
// The segment reader proper implements it; tests answer it from memory.
#pragma once

#include <cstdint>
#include <memory>

#include <skarvel/schema.h>

#include "skarvel-common/error.h"
#include "skarvel/src/docset/docset.h"

namespace skarvel {

class FieldNormReaders;
class InvertedIndexReader;

class SegmentView {
 public:
  virtual ~SegmentView() = default;
  // The number of doc ids of the segment, deleted ones included.
  virtual uint32_t max_doc() const = 0;
  // The number of live documents.
  virtual uint32_t num_docs() const = 0;
  // Null when the segment has no deletions.
  virtual const AliveBitSet* alive_bitset() const = 0;
  // The field's term dictionary and postings.
  virtual Result<std::shared_ptr<const InvertedIndexReader>> inverted_index(Field field) const = 0;
  // The segment's field norms; null when no field keeps them.
  virtual const FieldNormReaders* fieldnorm_readers() const = 0;
};

}  // namespace skarvel
