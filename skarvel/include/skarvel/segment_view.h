// What searches read of one segment of a searcher: its doc ids, the live
// ones, its identity and its fast-field columns. The engine's segment
// readers implement it; weights run over it.
#pragma once

#include <skarvel/alive_bitset.h>
#include <skarvel/error.h>
#include <skarvel/fast_field.h>
#include <skarvel/segment_id.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace skarvel {

class SegmentView {
 public:
  virtual ~SegmentView() = default;
  // The number of doc ids of the segment, deleted ones included.
  virtual uint32_t max_doc() const = 0;
  // The number of live documents.
  virtual uint32_t num_docs() const = 0;
  // Null when the segment has no deletions.
  virtual const AliveBitSet* alive_bitset() const = 0;
  virtual const SegmentId& segment_id() const = 0;
  // The u64 column of the fast field `name` (a field's name, or a JSON
  // field's name, "." and a path); none when the segment holds no such
  // column. Errors: InvalidArgument for a field that is not fast; the I/O
  // errors of a damaged column.
  virtual Result<std::optional<FastFieldColumn>> fast_field_u64(std::string_view name) const = 0;
};

}  // namespace skarvel
