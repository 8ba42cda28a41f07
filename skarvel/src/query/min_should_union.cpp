/*
 * Finds documents that enough members share by popping a min-heap of members in document order.
 * Members on the same document come out one after another, so advance() counts and combines them
 * until a different document appears. Each counted member is moved on and pushed back at once, so
 * the union keeps its own document and score. Members that run out leave the heap, and their first
 * error is kept for status().
 */
#include "skarvel/src/query/min_should_union.h"

#include <algorithm>
#include <utility>

#include "skarvel/src/query/score_combiner.h"

namespace skarvel {

template <typename Combiner>
std::unique_ptr<Scorer> MinShouldUnion<Combiner>::create(std::vector<std::unique_ptr<Scorer>> scorers,
                                                         uint64_t minimum, Combiner combiner) {
  if (scorers.size() == 1) return std::move(scorers.front());
  std::vector<Entry> heap;
  heap.reserve(scorers.size());
  for (auto& s : scorers) {
    // Read before the scorer is moved into its entry, which leaves s null.
    const DocId d = s->doc();
    heap.push_back({std::move(s), d});
  }
  return std::unique_ptr<Scorer>(new MinShouldUnion(std::move(heap), minimum, std::move(combiner)));
}

template <typename Combiner>
MinShouldUnion<Combiner>::MinShouldUnion(std::vector<Entry> heap, uint64_t minimum, Combiner combiner)
    : heap_(std::move(heap)), minimum_(std::max<uint64_t>(minimum, 1)), combiner_(std::move(combiner)) {
  // Builds the heap from the last parent up to the root; the entries after it are leaves and
  // already in order.
  for (size_t i = heap_.size() / 2; i-- > 0;) sift_down(i);
  if (heap_.size() >= minimum_) {
    advance();
    return;
  }
  // The members are about to be destroyed, so their errors are saved first. doc_ keeps its initial
  // TERMINATED.
  for (const Entry& e : heap_) drop(e);
  heap_.clear();
}

template <typename Combiner>
void MinShouldUnion<Combiner>::drop(const Entry& entry) {
  if (!dropped_error_.ok()) return;
  dropped_error_ = entry.scorer->status();
}

template <typename Combiner>
Result<void> MinShouldUnion<Combiner>::status() const {
  SKARVEL_TRY(dropped_error_);
  for (const Entry& e : heap_) SKARVEL_TRY(e.scorer->status());
  return {};
}

// Moves the entry at pos down towards its smaller child (the right one on a
// tie) while that child's doc is below its own.
template <typename Combiner>
void MinShouldUnion<Combiner>::sift_down(size_t pos) {
  const size_t n = heap_.size();
  for (;;) {
    size_t child = 2 * pos + 1;
    if (child >= n) return;
    if (child + 1 < n && heap_[child + 1].doc <= heap_[child].doc) ++child;
    if (heap_[child].doc >= heap_[pos].doc) return;
    std::swap(heap_[pos], heap_[child]);
    pos = child;
  }
}

template <typename Combiner>
void MinShouldUnion<Combiner>::sift_up(size_t pos) {
  while (pos > 0) {
    const size_t parent = (pos - 1) / 2;
    if (heap_[pos].doc >= heap_[parent].doc) return;
    std::swap(heap_[pos], heap_[parent]);
    pos = parent;
  }
}

// The last entry takes the root, sinks to the bottom along the smaller
// children, then rises to its place.
template <typename Combiner>
typename MinShouldUnion<Combiner>::Entry MinShouldUnion<Combiner>::pop() {
  Entry top = std::move(heap_.front());
  Entry last = std::move(heap_.back());
  heap_.pop_back();
  // With a single entry, front and back are the same slot, so last holds no scorer and must not go
  // back into the heap.
  if (heap_.empty()) return top;
  size_t pos = 0;
  const size_t n = heap_.size();
  for (size_t child = 1; child < n; child = 2 * pos + 1) {
    if (child + 1 < n && heap_[child + 1].doc <= heap_[child].doc) ++child;
    heap_[pos] = std::move(heap_[child]);
    pos = child;
  }
  heap_[pos] = std::move(last);
  sift_up(pos);
  return top;
}

template <typename Combiner>
void MinShouldUnion<Combiner>::push(Entry entry) {
  heap_.push_back(std::move(entry));
  sift_up(heap_.size() - 1);
}

// Every call starts a fresh candidate with a count of 0: a count carried over
// from the document already handed out would hand it out again forever.
template <typename Combiner>
DocId MinShouldUnion<Combiner>::advance() {
  DocId candidate = TERMINATED;
  uint64_t matched = 0;
  combiner_.clear();
  while (!heap_.empty()) {
    Entry entry = pop();
    if (entry.doc == TERMINATED) {  // an exhausted member leaves the union
      drop(entry);
      continue;
    }
    if (entry.doc != candidate) {
      // The candidate's run has ended. With minimum 2 and members on 3, 3 and 7, the two 3s bring
      // matched to 2, then 7 is popped, pushed back unread for the next call, and 3 is returned.
      if (matched >= minimum_) {
        push(std::move(entry));
        doc_ = candidate;
        score_ = combiner_.score();
        return doc_;
      }
      candidate = entry.doc;
      matched = 0;
      combiner_.clear();
    }
    // Must come before the member advances, since its score belongs to the document it stands on.
    combiner_.update(*entry.scorer);
    entry.doc = entry.scorer->advance();
    push(std::move(entry));
    ++matched;
  }
  // The heap ran empty with the last candidate still undecided. If there was none, matched is 0,
  // and since minimum_ is at least 1 the result is TERMINATED.
  doc_ = matched >= minimum_ ? candidate : TERMINATED;
  score_ = combiner_.score();
  return doc_;
}

template <typename Combiner>
uint32_t MinShouldUnion<Combiner>::size_hint() const {
  // Looks only at members still in the heap, so the hint can shrink as members run out and is 0
  // for an empty heap.
  uint32_t most = 0;
  for (const Entry& e : heap_) most = std::max(most, e.scorer->size_hint());
  return most;
}

template <typename Combiner>
uint64_t MinShouldUnion<Combiner>::cost() const {
  uint64_t most = 0;
  for (const Entry& e : heap_) most = std::max(most, e.scorer->cost());
  return most;
}

template class MinShouldUnion<SumCombiner>;
template class MinShouldUnion<NoOpCombiner>;

}  // namespace skarvel
