// Replays a column's operation log into the index builder of its
// cardinality and a list of values, for the column writers that keep their
// own value type (ordinals, 128-bit addresses).
#pragma once

#include <cstdint>
#include <vector>

#include "skarvel-columnar/column_index/serialize.h"
#include "skarvel-columnar/column_type.h"
#include "skarvel-columnar/writer/serialize_column.h"

namespace skarvel::columnar {

// next() gives the next operation (new_doc, doc, value) or none at the end.
// Returns the index source, which borrows `buffers`.
template <typename V, typename Next>
ColumnIndexSource replay_values(Cardinality cardinality, uint32_t num_docs, ColumnWriteBuffers& buffers,
                                std::vector<V>& values, Next&& next) {
  buffers.optional.clear();
  buffers.multivalued.clear();
  values.clear();
  while (const auto op = next()) {
    if (op->new_doc) {
      if (cardinality == Cardinality::Optional) buffers.optional.new_doc(op->doc);
      if (cardinality == Cardinality::Multivalued) buffers.multivalued.new_doc(op->doc);
      continue;
    }
    if (cardinality == Cardinality::Multivalued) buffers.multivalued.value();
    values.push_back(op->value);
  }
  switch (cardinality) {
    case Cardinality::Full: return ColumnIndexSource::full();
    case Cardinality::Optional: return buffers.optional.finish(num_docs);
    case Cardinality::Multivalued: return buffers.multivalued.finish(num_docs);
  }
  invariant_failed("replay_values: an unknown cardinality");
}

inline void append_u32(std::vector<uint8_t>& out, uint32_t v) {
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  out.insert(out.end(), p, p + 4);
}

}  // namespace skarvel::columnar
