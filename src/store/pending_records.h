// The `pending` table's records of queued deletions: queueing one inside the
// writer's transaction, its picked set and progress, removing its keys, and
// the bookkeeping of deletions queued in a transaction not yet committed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "deletion/pending/pending_deletion.h"
#include "deletion/pending/progress.h"
#include "deletion/pending/seq_set.h"
#include "lmdb/lmdb.h"

#include "base/writer_thread.h"
#include "store/hooks.h"

namespace kavro {

// The queued deletions as `pending` holds them (load_pending_deletions).
struct PendingDeletions {
  // Ascending id.
  std::vector<std::shared_ptr<const Spec>> specs;
  // Unreadable entries (a format error), to be dropped.
  std::vector<std::pair<uint64_t, Error>> unreadable;
  // Unreadable specs of sweeps under way (a picked set and a progress past
  // the sweep's start): dropping one would leave the indexes half swept, so
  // each is in `specs` as a deletion of the events it picked.
  std::vector<std::pair<uint64_t, Error>> kept;
};

// Every spec key of `pending`: the readable ones in ascending id order and
// the unreadable ones with their errors; an LMDB error fails the whole read.
LmdbResult<PendingDeletions> load_pending_deletions(const Store& store, Txn& txn);
// Opening for writing: drops the unreadable deletions (an ERROR line each)
// in a write transaction of its own and puts the matcher of the others in
// the slot; an LMDB error fails the opening.
Status restore_pending_deletions(Store& store) REQUIRES(writer_thread);

namespace Pending {
// Queues one deletion in the caller's transaction and publishes a matcher
// holding it before the commit; the caller then calls clear_uncommitted or
// withdraw_uncommitted.
LmdbResult<std::shared_ptr<const Spec>> queue(Store& store, WriteTxn& wtxn, SpecTarget target, uint64_t watermark);
// Puts the picked set under [id][1], replacing what is there.
LmdbStatus save_picked(Store& store, WriteTxn& wtxn, uint64_t id, const SeqSet& seqs);
// The picked set of the id: none when absent; an error when the read fails
// or the bytes aren't a set.
Result<std::optional<SharedSeqSet>> load_picked(const Store& store, Txn& txn, uint64_t id);
// Deletes [id][0], [id][1] and [id][2]; absent keys are no error.
LmdbStatus remove(Store& store, WriteTxn& wtxn, uint64_t id);
void clear_uncommitted(Store& store);
void withdraw_uncommitted(Store& store);

// The store's DeletionQueue, its deletions kept in the pending table: the one
// insert and the writer use, installed by Store::open for writable stores.
class StoredDeletionQueue final : public DeletionQueue {
 public:
  LmdbResult<std::shared_ptr<const Spec>> queue(Store& store, WriteTxn& wtxn, uint64_t watermark,
                                                SpecTarget target) override;
  LmdbResult<bool> covers_any(Store& store, Txn& txn, const SpecTarget& target, uint64_t watermark) override;
  void clear_uncommitted(Store& store) override;
  void withdraw_uncommitted(Store& store) override;
  std::string describe(const Spec& spec) const override;
};
}  // namespace Pending

// The seqs below the watermark a NIP-09 deletion covers as the transaction
// sees them: the stored records of its ids that the author may delete (never kinds 5 and
// 62), and its addresses' versions up to `until`; at most `limit` of them.
LmdbResult<SeqSet> nip09_covered(const Store& store, Txn& txn, const DeletionTarget& target, uint64_t watermark,
                                 uint64_t limit = ~uint64_t{0});

// Puts the progress under [id][2], replacing what is there.
LmdbStatus save_progress(Store& store, WriteTxn& wtxn, uint64_t id, const Progress& progress);
// The stored progress: none when absent or unreadable; an error when the read fails.
LmdbResult<std::optional<Progress>> load_progress(const Store& store, Txn& txn, uint64_t id);

// Publishes a matcher without the deletion of that id (compare-and-swap, rebuilt
// from the matcher it replaces); a new matcher even when none had that id.
void withdraw_from_matcher(Store& store, uint64_t id);

// The one-line name of a deletion in log lines and messages.
std::string describe_spec(const Spec& spec);
// "1 {one}" or "{n} {many}".
std::string count_phrase(uint64_t n, std::string_view one, std::string_view many);

}  // namespace kavro
