// Removing the events of a deletion one at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "base/writer_thread.h"
#include "deletion/pending/pending_deletion.h"
#include "deletion/pending/seq_set.h"
#include "lmdb/lmdb.h"

namespace kavro {

class Store;
class WriteTxn;
class Txn;

// Removes one stored event, relinking the newest older version when it was the
// current one; whether it was removed (not when gone, unlinked, undecodable,
// or, with `spare`, left to the sweep under way). The removed seqs, relinked
// versions' old ones included, are appended to `removed`. Versions in `plan`
// (the deletion's own) are never relinked.
LmdbResult<bool> remove_seq(Store& store, WriteTxn& wtxn, uint64_t seq, uint32_t now, std::vector<uint64_t>& removed,
                            bool spare, const SeqSet* plan = nullptr) REQUIRES(writer_thread);

// The seqs a NIP-09 deletion covers below the watermark, as the transaction sees them.
LmdbResult<SeqSet> deletion_seqs(const Store& store, Txn& txn, const DeletionTarget& target, uint64_t watermark);

}  // namespace kavro
