// What a query needs of one segment while it builds and runs its scorers:
// the public SegmentView and the segment's inverted indexes, field norms and
// fast-field columns, which stay inside the engine. The segment reader proper implements it;
// tests answer it from memory.
#pragma once

#include <skarvel/segment_view.h>

#include <cstdint>
#include <memory>

#include <skarvel/schema.h>

#include "skarvel-common/error.h"
#include "skarvel/src/docset/docset.h"

namespace skarvel {

class FastFieldReaders;
class FieldNormReaders;
class InvertedIndexReader;

class SegmentSource : public SegmentView {
 public:
  // The field's term dictionary and postings.
  virtual Result<std::shared_ptr<const InvertedIndexReader>> inverted_index(Field field) const = 0;
  // The segment's field norms; null when no field keeps them.
  virtual const FieldNormReaders* fieldnorm_readers() const = 0;
  // The segment's fast-field columns by name; null when it keeps none.
  virtual const FastFieldReaders* fast_field_readers() const = 0;
};

// The engine's side of a segment a weight is run on. Every segment a
// searcher hands out is one; any other stops the program.
inline const SegmentSource& segment_source(const SegmentView& segment) {
  const auto* source = dynamic_cast<const SegmentSource*>(&segment);
  SKARVEL_CHECK(source != nullptr, "a weight runs on a segment the engine opened");
  return *source;
}

}  // namespace skarvel
