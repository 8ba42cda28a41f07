// A queued delete and a reader's position among the queued deletes: what
// the delete passes over segments consume (at flush, at commit, before a
// merge), whatever queue stands behind the cursor.
#pragma once

#include <memory>
#include <optional>

#include "skarvel/src/index/index_meta.h"

namespace skarvel {

class Weight;

// One queued delete: it removes the documents its query matches among those
// added before its opstamp.
struct DeleteOperation {
  Opstamp opstamp = 0;
  // The query compiled with scoring off; never null.
  std::shared_ptr<const Weight> target;
};

// A position in the delete queue: the first operation not yet applied to
// one segment. One thread uses a cursor at a time; clones move on their own.
class DeleteCursor {
 public:
  virtual ~DeleteCursor() = default;
  // A cursor over the same queue at the same position, moving on its own.
  virtual std::unique_ptr<DeleteCursor> clone() const = 0;
  // The first operation not yet applied, or none when every queued
  // operation has been. Never moves the cursor past an operation.
  virtual std::optional<DeleteOperation> get() = 0;
  // Moves past the operation get() gives and returns true; false, without
  // moving, when there is none.
  virtual bool advance() = 0;

  // The opstamp of get()'s operation.
  std::optional<Opstamp> pending_opstamp() {
    std::optional<DeleteOperation> op = get();
    return op ? std::optional<Opstamp>(op->opstamp) : std::nullopt;
  }

  // Moves past every operation stamped below `target`: stops on the first
  // one stamped `target` or later, or at the end.
  void skip_to(Opstamp target) {
    while (const std::optional<Opstamp> next = pending_opstamp()) {
      if (*next >= target) return;
      advance();
    }
  }
};

}  // namespace skarvel
