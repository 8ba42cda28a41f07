// The seams between the segment updater and the delete machinery it drives:
// a segment's position in the queue of delete operations, and the step that
// applies the pending ones to a segment. The updater sees only these, so the
// real queue and the real delete pass plug in without changing it.
#pragma once

#include <memory>
#include <optional>

#include "skarvel-common/error.h"
#include "skarvel/src/index/index_meta.h"

namespace skarvel {

class SegmentEntry;

// A position in the delete queue: the first operation not yet applied to
// one segment.
class DeleteCursor {
 public:
  virtual ~DeleteCursor() = default;
  // A cursor over the same queue at the same position, moving on its own.
  virtual std::unique_ptr<DeleteCursor> clone() const = 0;
  // The opstamp of the first operation not yet applied, or none when every
  // queued operation has been.
  virtual std::optional<Opstamp> pending_opstamp() = 0;
};

// Brings a segment's deletes up to an opstamp: applies the pending
// operations stamped at most `target`, writes the delete file when the
// deleted count grew, and updates the entry's meta, alive bitset and cursor.
// On error the entry may be half-advanced; callers work on a copy.
class DeletesAdvancer {
 public:
  virtual ~DeletesAdvancer() = default;
  virtual Result<void> advance_deletes(SegmentEntry& entry, Opstamp target) = 0;
};

}  // namespace skarvel
