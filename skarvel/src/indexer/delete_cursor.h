// The seams between the segment updater and the delete machinery it drives:
// a segment's position in the queue of delete operations, and the step that
// applies the pending ones to a segment. The updater and the flush-time
// delete pass see only these, so the real queue and the real commit-time
// delete pass plug in without changing them.
#pragma once

#include <memory>
#include <optional>

#include "skarvel-common/error.h"
#include "skarvel/src/index/index_meta.h"

namespace skarvel {

class SegmentEntry;
class Weight;

// One queued delete: it removes the documents its query matches among those
// added before its opstamp.
struct DeleteOperation {
  Opstamp opstamp = 0;
  // The query compiled for the index's searcher; never null.
  std::shared_ptr<const Weight> target;
};

// A position in the delete queue: the first operation not yet applied to
// one segment.
class DeleteCursor {
 public:
  virtual ~DeleteCursor() = default;
  // A cursor over the same queue at the same position, moving on its own.
  virtual std::unique_ptr<DeleteCursor> clone() const = 0;
  // The first operation not yet applied, or none when every queued
  // operation has been.
  virtual std::optional<DeleteOperation> get() = 0;
  // Moves past the operation get() gave. REQUIRES: get() gave one.
  virtual void advance() = 0;

  // The opstamp of get()'s operation.
  std::optional<Opstamp> pending_opstamp() {
    std::optional<DeleteOperation> op = get();
    return op ? std::optional<Opstamp>(op->opstamp) : std::nullopt;
  }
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
