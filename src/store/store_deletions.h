// The deletion side of the store: the queued deletions readers must not see,
// those queued in the open write transaction, the deletion filter and the
// queue itself. Each part says who changes it and what protects it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/shared_slot.h"
#include "base/thread_annotations.h"
#include "base/writer_thread.h"

namespace kavro {

class DeletionFilter;
class DeletionQueue;
class PendingMatcher;

// The deletion filter's part of the store: constant after open but for the
// bound, which the catch-up lowers to 1 when the file's words prove unusable;
// the filter's bits and its ready flag are its own atomics. Opening and the
// catch-up (deletion_catch_up.h) set it up.
struct DeletionFilterSlot {
  // Spares deletion checks their LMDB lookups (deletion/filter/filter.h).
  std::shared_ptr<DeletionFilter> filter;
  // The first seq whose deletions the filter file may lack (1 without one).
  std::atomic<uint64_t> from{1};
  // For a file whose words the catch-up takes: this database's mark, and
  // next_seq as the store opened.
  std::string mark;
  uint64_t opened_at = UINT64_MAX;
};

// The deletions queued in the write transaction that is open: noted by
// queueing, taken after the commit (pending_records.h). The lock is held only
// for the list operation (no I/O, no matcher work under it).
class UncommittedDeletions {
 public:
  void note(uint64_t id) EXCLUDES(mu_);
  std::vector<uint64_t> take() EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::vector<uint64_t> ids_ GUARDED_BY(mu_);
};

class StoreDeletions {
 public:
  // Starts with no queued deletion hidden from readers.
  StoreDeletions();
  StoreDeletions(const StoreDeletions&) = delete;
  StoreDeletions& operator=(const StoreDeletions&) = delete;

  // The queued deletions readers must not see, as loaded now.
  std::shared_ptr<const PendingMatcher> matcher() const { return matcher_.load(); }
  // Swaps in the queued deletions readers must not see.
  void set_matcher(std::shared_ptr<const PendingMatcher> m) REQUIRES(writer_thread) { matcher_.store(std::move(m)); }
  // Installs `desired` only when the slot still holds `expected`; returns the
  // matcher the slot held, so a publisher that lost the race rebuilds from it.
  std::shared_ptr<const PendingMatcher> exchange_matcher(const std::shared_ptr<const PendingMatcher>& expected,
                                                         std::shared_ptr<const PendingMatcher> desired) {
    return matcher_.compare_exchange(expected, std::move(desired));
  }

  // The deletions queued in the write transaction that is open; synchronises itself.
  UncommittedDeletions& uncommitted() { return uncommitted_; }

  const std::shared_ptr<DeletionFilter>& filter() const { return filter_slot_.filter; }
  uint64_t filter_from() const { return filter_slot_.from.load(std::memory_order_acquire); }
  // Opening and the deletion filter's catch-up only (deletion_catch_up.h).
  DeletionFilterSlot& filter_slot() { return filter_slot_; }

  // Null for a store that queues no deletions.
  DeletionQueue* queue() const REQUIRES(writer_thread) { return queue_.get(); }
  // Opening installs the queue (tests: store_access.h).
  void set_queue(std::shared_ptr<DeletionQueue> queue) { queue_ = std::move(queue); }

 private:
  // Any thread loads, the writer thread swaps (and, in a read-only store,
  // which has none, the export once before it reads); the slot's own lock.
  SharedSlot<const PendingMatcher> matcher_;
  // Their own lock.
  UncommittedDeletions uncommitted_;
  // See DeletionFilterSlot.
  DeletionFilterSlot filter_slot_;
  // Set before the writer thread starts, then used by it alone.
  std::shared_ptr<DeletionQueue> queue_;
};

}  // namespace kavro
