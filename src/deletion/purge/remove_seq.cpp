// Removing a deletion's events one at a time: one event with the relinking of
// its address's older version, the seqs a NIP-09 deletion covers, and one
// chunk of a one-by-one plan.
#include "deletion/purge/remove_seq.h"

#include "deletion/purge/purge.h"
#include "record/record.h"
#include "store/pending_records.h"
#include "store/record_reads.h"
#include "store/remove.h"
#include "store/store.h"

namespace kavro {

LmdbResult<bool> remove_seq(Store& store, WriteTxn& wtxn, uint64_t seq, uint32_t now, std::vector<uint64_t>& removed,
                            bool spare, const SeqSet* plan) {
  std::optional<std::string> address;
  {
    auto rec = linked_record(store.tables, wtxn.txn(), seq);
    if (!rec) return rec.error();
    if (!*rec) return false;  // gone, or its removal is done already
    std::optional<RecordView> view = Record::decode_header(**rec);
    if (!view) return false;
    auto current = is_current_version(store.tables, wtxn.txn(), seq, *view);
    if (!current) return current.error();
    // Copied before anything is written: the record's bytes are borrowed.
    if (*current) address = Record::replaceable_address(*view);
  }
  auto done = store.remove_event(wtxn, seq, spare);
  if (!done) return done.error();
  if (!*done) return false;
  removed.push_back(seq);
  if (address) {
    if (auto st = relink_previous(wtxn, *address, now, removed, plan); !st) return st.error();
  }
  return true;
}

LmdbResult<SeqSet> deletion_seqs(const Store& store, Txn& txn, const DeletionTarget& target, uint64_t watermark) {
  return nip09_covered(store, txn, target, watermark);
}

LmdbResult<EachChunk> one_by_one_chunk(Store& store, WriteTxn& wtxn, uint64_t id, const OneByOne& job, uint64_t chunk,
                                       uint32_t now, std::vector<uint64_t>& removed) {
  EachChunk out;
  out.after = job.after;
  const std::vector<uint64_t> taken = job.seqs->take_after(job.after, chunk);
  for (uint64_t seq : taken) {
    auto r = remove_seq(store, wtxn, seq, now, removed, true, job.seqs.get());
    if (!r) return r.error();
    if (*r) ++out.removed;
  }
  if (!taken.empty()) out.after = taken.back();
  if (taken.size() == chunk) {
    if (auto st = save_progress(store, wtxn, id, Progress::each(out.after)); !st) return st.error();
  } else {
    // A plan ending exactly at a chunk's end is finished by the next chunk, which takes nothing.
    if (auto st = Pending::remove(store, wtxn, id); !st) return st.error();
    out.done = true;
  }
  return out;
}

}  // namespace kavro
