// The seam between the segment updater and the delete pass it drives: the
// step that applies a segment's pending deletes. The updater sees only
// this, so tests can hold it up or make it fail.
#pragma once

#include "skarvel-common/error.h"
#include "skarvel/src/index/delete_cursor.h"
#include "skarvel/src/index/index_meta.h"

namespace skarvel {

class SegmentEntry;

// Brings a segment's deletes up to an opstamp: applies the pending
// operations stamped at most `target`, writes the delete file when the
// deleted count grew, and updates the entry's meta and cursor.
// On error the entry's cursor may be half-advanced; callers work on a copy.
class DeletesAdvancer {
 public:
  virtual ~DeletesAdvancer() = default;
  virtual Result<void> advance_deletes(SegmentEntry& entry, Opstamp target) = 0;
};

}  // namespace skarvel
