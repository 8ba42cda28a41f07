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
#include "lmdb/lmdb.h"
#include "pending/pending_deletion.h"
#include "pending/progress.h"
#include "pending/seq_set.h"

namespace kavro {

class Store;
class WriteTxn;
class Txn;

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
}  // namespace Pending

// Puts the progress under [id][2], replacing what is there.
LmdbStatus save_progress(Store& store, WriteTxn& wtxn, uint64_t id, const Progress& progress);
// The stored progress: none when absent or unreadable; an error when the read fails.
LmdbResult<std::optional<Progress>> load_progress(const Store& store, Txn& txn, uint64_t id);

// Publishes a matcher without the spec of that id (compare-and-swap, rebuilt
// from the matcher it replaces); a new matcher even when none had that id.
void withdraw_from_matcher(Store& store, uint64_t id);

// The one-line name of a deletion in log lines and messages.
std::string describe_spec(const Spec& spec);
// "1 {one}" or "{n} {many}".
std::string count_phrase(uint64_t n, std::string_view one, std::string_view many);

}  // namespace kavro
