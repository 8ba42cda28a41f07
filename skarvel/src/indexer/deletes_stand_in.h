// STAND-IN until the delete queue and the commit-time delete pass land from
// their own branch: the smallest DeleteQueue and SegmentDeletesAdvancer the
// index writer needs, with the interfaces it codes against. Removed when the
// real ones are merged.
#pragma once

#include <memory>
#include <vector>

#include "skarvel-common/thread_annotations.h"
#include "skarvel/src/index/index.h"
#include "skarvel/src/indexer/delete_cursor.h"

namespace skarvel {

class DeleteQueue {
 public:
  DeleteQueue();
  void push(DeleteOperation op) const;
  std::unique_ptr<DeleteCursor> cursor() const;

  struct State {
    Mutex mu;
    std::vector<DeleteOperation> ops SKARVEL_GUARDED_BY(mu);
  };

 private:
  std::shared_ptr<State> state_;
};

class SegmentDeletesAdvancer final : public DeletesAdvancer {
 public:
  explicit SegmentDeletesAdvancer(Index index) : index_(std::move(index)) {}
  Result<void> advance_deletes(SegmentEntry& entry, Opstamp target) override;

 private:
  Index index_;
};

}  // namespace skarvel
