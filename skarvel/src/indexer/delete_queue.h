// The queue that carries an index writer's delete operations to everyone
// who applies them: each indexing worker and each segment entry reads them
// through a cursor of its own, at its own pace, and takes nothing from the
// others. One thread pushes (the writer's, in opstamp order); cursors read
// on any thread.
//
// Pushed operations wait in a pending list. A cursor that has read
// everything and finds pending operations freezes the whole list into a
// new block, linked after the block it stands on; every cursor then reads
// that block, so an operation is stored once however many read it. Each
// block owns the next one and a cursor owns the block it stands on, so a
// block goes when no cursor stands on it or on a block before it. The
// newest block holds the queue, to ask it for the pending operations.
#pragma once

#include <memory>

#include "skarvel/src/index/delete_cursor.h"

namespace skarvel {

// A cheap handle: copies share one queue.
class DeleteQueue {
 public:
  // No operation, no block.
  DeleteQueue();

  // Appends to the pending operations.
  void push(DeleteOperation op) const;
  // A cursor that reads every operation still pending now and every later
  // one, but none already frozen into a block.
  std::unique_ptr<DeleteCursor> cursor() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace skarvel
