// A one-field index and the files a flush and a commit leave, for the
// directory tests that run an index over a directory in memory.
#pragma once

#include <string>
#include <string_view>

#include "skarvel/src/index/index.h"

namespace skarvel::test {

inline Schema kind_schema() {
  SchemaBuilder b;
  b.add_field(FieldEntry("kind", FieldType::u64({true, true, true, false, false})));
  return std::move(b).build();
}

// A new segment of one document with each component file but the delete
// file written and terminated, as a flush leaves it before a commit names it.
inline Result<SegmentMeta> write_segment(const Index& index, std::string_view body) {
  const Segment segment = new_segment(index);
  for (SegmentComponent c : kSegmentComponents) {
    if (c == SegmentComponent::Delete) continue;
    SKARVEL_ASSIGN_OR_RETURN(BufferedFileWriter w, segment.open_write(c));
    SKARVEL_TRY(w.write_all(body));
    SKARVEL_TRY(w.terminate());
  }
  return segment.meta().with_max_doc(1);
}

}  // namespace skarvel::test
