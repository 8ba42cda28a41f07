// What other parts of the relay plug into the store's writes: the search and
// ranking side, and the queue of deletions that insert starts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/writer_thread.h"
#include "deletion/pending/pending_deletion.h"
#include "lmdb/lmdb.h"
#include "store/derived_prep.h"

namespace kavro {

class Store;
class WriteTxn;
struct RecordView;

// The search and ranking side of an insert and a removal: scores, engagement,
// zaps and their rankings. The store runs without one until that side exists.
class DerivedData {
 public:
  virtual ~DerivedData() = default;
  // On the sending thread, before the write is queued; no storage access.
  virtual DerivedPrep prepare(const RecordView& record) const = 0;
  // Steps of deriving at insert that belong to that side (scores, zaps,
  // engagement, a profile's zap totals), for a new current version.
  // `prepared`: what prepare gave for the record, or null.
  virtual LmdbStatus at_insert(Store& store, WriteTxn& wtxn, uint64_t seq, const RecordView& record,
                               const DerivedPrep* prepared) REQUIRES(writer_thread) = 0;
  // Takes out what the event contributed.
  virtual LmdbStatus forget(Store& store, WriteTxn& wtxn, uint64_t seq, const RecordView& record)
      REQUIRES(writer_thread) = 0;
  // Reads ahead, in a snapshot of the caller's thread, what at_insert will
  // read for the record; writes nothing.
  virtual LmdbStatus prefetch(const Store& store, Txn& snapshot, const RecordView& record) = 0;
  // Reads ahead what removing these stored events will read (a sweep's
  // read-ahead); passes over every error.
  virtual void prefetch_removals(const Store& store, const std::vector<uint64_t>& seqs) = 0;
};

// Queued deletions as insert starts them. The store runs without one until
// queued deletions exist: then a stored deletion still refuses what it covers
// at insert, but nothing already stored is removed for it.
class DeletionQueue {
 public:
  virtual ~DeletionQueue() = default;
  // Queues the deletion, covering events stored below `watermark`; visible to
  // readers once the transaction commits.
  virtual LmdbResult<std::shared_ptr<const Spec>> queue(Store& store, WriteTxn& wtxn, uint64_t watermark,
                                                        SpecTarget target) = 0;
  // Whether any stored event below the watermark is covered.
  virtual LmdbResult<bool> covers_any(Store& store, Txn& txn, const SpecTarget& target, uint64_t watermark) = 0;
  // After a commit: forgets the deletions the transaction queued.
  virtual void clear_uncommitted(Store& store) = 0;
  // After a failed transaction: withdraws the deletions it queued.
  virtual void withdraw_uncommitted(Store& store) = 0;
  // One line naming the deletion.
  virtual std::string describe(const Spec& spec) const = 0;
};

}  // namespace kavro
