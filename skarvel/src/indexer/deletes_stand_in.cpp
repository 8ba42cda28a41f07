/*
 * Keeps the delete operations in one growing list under a mutex and applies them to stored
 * segments. A cursor is a position in that shared list and starts at its end, so it reads what is
 * pushed after its creation. The delete pass gathers the entry's pending alive set, the deletes
 * already stored with the segment and the queued operations up to the target into one set, then
 * writes that set out when it holds more deletes than the meta counts.
 */
#include "skarvel/src/indexer/deletes_stand_in.h"

#include "skarvel/src/index/segment_reader.h"
#include "skarvel/src/indexer/segment_manager.h"
#include "skarvel/src/query/weight.h"

namespace skarvel {
namespace {

class StandInCursor final : public DeleteCursor {
 public:
  StandInCursor(std::shared_ptr<DeleteQueue::State> state, size_t pos) : state_(std::move(state)), pos_(pos) {}
  std::unique_ptr<DeleteCursor> clone() const override { return std::make_unique<StandInCursor>(state_, pos_); }
  std::optional<DeleteOperation> get() override {
    MutexLock lock(state_->mu);
    if (pos_ >= state_->ops.size()) return std::nullopt;
    return state_->ops[pos_];
  }
  // To be called once get() has returned an operation: a step past the end of the list would skip
  // the next one pushed.
  void advance() override { ++pos_; }

 private:
  std::shared_ptr<DeleteQueue::State> state_;
  size_t pos_;
};

}  // namespace

DeleteQueue::DeleteQueue() : state_(std::make_shared<State>()) {}

void DeleteQueue::push(DeleteOperation op) const {
  MutexLock lock(state_->mu);
  state_->ops.push_back(std::move(op));
}

std::unique_ptr<DeleteCursor> DeleteQueue::cursor() const {
  MutexLock lock(state_->mu);
  return std::make_unique<StandInCursor>(state_, state_->ops.size());
}

Result<void> SegmentDeletesAdvancer::advance_deletes(SegmentEntry& entry, Opstamp target) {
  const SegmentMeta meta = entry.meta();
  BitSet alive = BitSet::with_max_value_and_full(meta.max_doc());
  if (entry.alive_bitset()) alive = *entry.alive_bitset();
  DeleteCursor* cursor = entry.delete_cursor();
  const bool pending = cursor != nullptr && cursor->pending_opstamp() && *cursor->pending_opstamp() <= target;
  // Nothing to add to the stored deletes, so the segment is not even opened.
  if (!pending && !entry.alive_bitset()) return {};
  const Segment segment = index_.segment(meta);
  SKARVEL_ASSIGN_OR_RETURN(const SegmentReader reader, SegmentReader::open(segment));
  // The file written below describes the whole segment, so it must carry the earlier deletes too:
  // 2 stored and 3 others make 5.
  if (const AliveBitSet* stored = reader.alive_bitset()) {
    for (uint32_t d = 0; d < meta.max_doc(); ++d)
      if (!stored->contains(d)) alive.remove(d);
  }
  while (cursor != nullptr) {
    std::optional<DeleteOperation> op = cursor->get();
    // The cursor stays on the first operation above the target, ready for a later pass.
    if (!op || op->opstamp > target) break;
    SKARVEL_TRY(op->target->for_each_no_score(reader, [&](std::span<const DocId> docs) {
      for (DocId d : docs) alive.remove(d);
    }));
    cursor->advance();
  }
  const uint32_t deleted = meta.max_doc() - static_cast<uint32_t>(alive.len());
  // With 10 documents and 7 alive, 3 are deleted: a file is written only if the meta counts fewer
  // than 3.
  if (deleted > meta.num_deleted_docs()) {
    const SegmentMeta next = meta.with_delete_meta(deleted, target);
    SKARVEL_ASSIGN_OR_RETURN(BufferedFileWriter out, index_.segment(next).open_write(SegmentComponent::Delete));
    std::vector<uint8_t> bytes;
    alive.serialize(bytes);
    SKARVEL_TRY(out.write_all(bytes));
    SKARVEL_TRY(out.terminate());
    // Set after the file is complete, so a failed write leaves the entry on its old meta.
    entry.set_meta(next);
  }
  entry.set_alive_bitset(std::nullopt);
  return {};
}

}  // namespace skarvel
