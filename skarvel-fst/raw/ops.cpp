/*
 * Merges sorted streams through a heap holding at most one slot per stream. FstUnion::next pops
 * the smallest key, gathers equal keys from the other streams, and leaves the first slot out of
 * the heap until the following call.
 */
#include "skarvel-fst/raw/ops.h"

#include <algorithm>
#include <utility>

namespace skarvel::fst {
namespace {

// The heap's order: a slot above another sinks below it.
bool above(const StreamHeap::Slot& a, const StreamHeap::Slot& b) {
  const int order = a.key.compare(b.key);
  // The standard heap functions put the greatest element first, so "greater" here brings the
  // smallest forward.
  return order > 0 || (order == 0 && a.value > b.value);
}

}  // namespace

StreamHeap::StreamHeap(std::vector<FstStream> streams) : streams_(std::move(streams)) {
  heap_.reserve(streams_.size());
}

Result<void> StreamHeap::refill(Slot slot) {
  FstStream& s = streams_[slot.index];
  SKARVEL_ASSIGN_OR_RETURN(const bool more, s.next());
  if (!more) return {};
  // Copied because the stream's view lasts only until its next call.
  slot.key.assign(s.key());
  slot.value = s.value();
  heap_.push_back(std::move(slot));
  std::push_heap(heap_.begin(), heap_.end(), above);
  return {};
}

bool StreamHeap::pop(Slot& out) {
  if (heap_.empty()) return false;
  std::pop_heap(heap_.begin(), heap_.end(), above);
  out = std::move(heap_.back());
  heap_.pop_back();
  return true;
}

Result<FstUnion> FstUnion::create(std::vector<FstStream> streams) {
  FstUnion u(std::move(streams));
  for (size_t i = 0; i < u.heap_.streams(); ++i) {
    StreamHeap::Slot slot;
    slot.index = i;
    slot.key.reserve(64);
    SKARVEL_TRY(u.heap_.refill(std::move(slot)));
  }
  return u;
}

Result<bool> FstUnion::next() {
  if (has_taken_) {
    // Cleared before the refill, so a failed one is not repeated with a moved-from slot.
    has_taken_ = false;
    SKARVEL_TRY(heap_.refill(std::move(taken_)));
  }
  if (!heap_.pop(taken_)) return false;
  has_taken_ = true;
  values_.clear();
  values_.push_back(StreamValue{taken_.index, taken_.value});
  while (!heap_.empty() && heap_.top().key == taken_.key) {
    StreamHeap::Slot same;
    heap_.pop(same);
    values_.push_back(StreamValue{same.index, same.value});
    // Can go back at once: this stream's next key is greater, so the loop ends.
    SKARVEL_TRY(heap_.refill(std::move(same)));
  }
  return true;
}

}  // namespace skarvel::fst
