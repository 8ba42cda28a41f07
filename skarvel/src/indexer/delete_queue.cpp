#include "skarvel/src/indexer/delete_queue.h"

#include <utility>
#include <variant>
#include <vector>

#include "skarvel-common/thread_annotations.h"

namespace skarvel {

// Locks are taken in one order: a block's link, then the queue.
struct DeleteQueue::State {
  class Block;
  class Link;
  class Cursor;
  using BlockPtr = std::shared_ptr<Block>;

  // Freezes the pending operations into a new block that becomes the
  // newest; none when nothing is pending. `self` is this state.
  BlockPtr flush(const std::shared_ptr<State>& self) SKARVEL_EXCLUDES(mu);

  SharedMutex mu;
  std::vector<DeleteOperation> pending SKARVEL_GUARDED_BY(mu);
  // The newest block, while a cursor or an older block holds it.
  std::weak_ptr<Block> last_block SKARVEL_GUARDED_BY(mu);
};

// What follows a block: the queue while the block is the newest, then, for
// good, the block made of the operations pushed since.
class DeleteQueue::State::Link {
 public:
  explicit Link(std::shared_ptr<State> queue) : next_(std::move(queue)) {}

  // The following block, flushing the queue's pending operations into one
  // when there is none yet; none when nothing is pending either.
  BlockPtr following() SKARVEL_EXCLUDES(mu_);
  // The following block, taken out of the link. For a block being freed.
  BlockPtr take() SKARVEL_EXCLUDES(mu_);
  // take() when `owner`, this link's block, is not the newest and nobody
  // else holds it, so that freeing it cannot be seen; else none.
  BlockPtr take_if_sole_owner(const BlockPtr& owner) SKARVEL_EXCLUDES(mu_);

 private:
  SharedMutex mu_;
  std::variant<std::shared_ptr<State>, BlockPtr> next_ SKARVEL_GUARDED_BY(mu_);
};

class DeleteQueue::State::Block {
 public:
  Block(std::vector<DeleteOperation> operations, std::shared_ptr<State> queue)
      : operations(std::move(operations)), link(std::move(queue)) {}
  ~Block();
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  // Constant after construction, read without a lock; empty only in the
  // block a cursor starts on when the queue had no block.
  const std::vector<DeleteOperation> operations;
  Link link;
};

class DeleteQueue::State::Cursor final : public DeleteCursor {
 public:
  Cursor(BlockPtr block, size_t pos) : block_(std::move(block)), pos_(pos) {}

  std::unique_ptr<DeleteCursor> clone() const override { return std::make_unique<Cursor>(block_, pos_); }
  std::optional<DeleteOperation> get() override {
    if (!reach_operation()) return std::nullopt;
    return block_->operations[pos_];
  }
  bool advance() override {
    if (!reach_operation()) return false;
    ++pos_;
    return true;
  }

 private:
  // Whether an operation stands at the cursor, moving onto the following
  // block when this one has been read.
  bool reach_operation() {
    while (pos_ == block_->operations.size()) {
      BlockPtr next = block_->link.following();
      if (!next) return false;
      block_ = std::move(next);
      pos_ = 0;
    }
    return true;
  }

  BlockPtr block_;
  size_t pos_;  // at most the block's operation count
};

DeleteQueue::State::BlockPtr DeleteQueue::State::flush(const std::shared_ptr<State>& self) {
  WriterMutexLock lock(mu);
  if (pending.empty()) return nullptr;
  std::vector<DeleteOperation> operations = std::exchange(pending, {});
  operations.shrink_to_fit();
  auto block = std::make_shared<Block>(std::move(operations), self);
  last_block = block;
  return block;
}

DeleteQueue::State::BlockPtr DeleteQueue::State::Link::following() {
  {
    ReaderMutexLock lock(mu_);
    if (const BlockPtr* next = std::get_if<BlockPtr>(&next_)) return *next;
  }
  WriterMutexLock lock(mu_);
  if (const BlockPtr* next = std::get_if<BlockPtr>(&next_)) return *next;
  // A copy: closing the link drops the one it holds.
  const std::shared_ptr<State> queue = std::get<std::shared_ptr<State>>(next_);
  BlockPtr next = queue->flush(queue);
  if (next) next_ = next;
  return next;
}

DeleteQueue::State::BlockPtr DeleteQueue::State::Link::take() {
  WriterMutexLock lock(mu_);
  BlockPtr* next = std::get_if<BlockPtr>(&next_);
  return next ? std::move(*next) : nullptr;
}

DeleteQueue::State::BlockPtr DeleteQueue::State::Link::take_if_sole_owner(const BlockPtr& owner) {
  WriterMutexLock lock(mu_);
  // A closed link's block is no longer the queue's newest, so no new owner
  // can appear; the newest one may gain a cursor at any time.
  BlockPtr* next = std::get_if<BlockPtr>(&next_);
  if (next == nullptr || owner.use_count() != 1) return nullptr;
  return std::move(*next);
}

DeleteQueue::State::Block::~Block() {
  // The chain behind a lagging cursor may be millions of blocks long:
  // freed one by one here, as each block freeing the next would overflow
  // the stack. Each block dropped in the loop has an empty link.
  BlockPtr next = link.take();
  while (next) {
    BlockPtr after = next->link.take_if_sole_owner(next);
    if (!after) break;
    next = std::move(after);
  }
}

DeleteQueue::DeleteQueue() : state_(std::make_shared<State>()) {}

void DeleteQueue::push(DeleteOperation op) const {
  WriterMutexLock lock(state_->mu);
  state_->pending.push_back(std::move(op));
}

std::unique_ptr<DeleteCursor> DeleteQueue::cursor() const {
  State::BlockPtr block;
  {
    ReaderMutexLock lock(state_->mu);
    block = state_->last_block.lock();
  }
  if (!block) {
    WriterMutexLock lock(state_->mu);
    // Another thread may have made one meanwhile.
    block = state_->last_block.lock();
    if (!block) {
      block = std::make_shared<State::Block>(std::vector<DeleteOperation>(), state_);
      state_->last_block = block;
    }
  }
  const size_t end = block->operations.size();
  return std::make_unique<State::Cursor>(std::move(block), end);
}

}  // namespace skarvel
