// The writer's part of the store: set up before the writer's thread starts,
// then changed by the writer alone.
#pragma once

#include <cstdint>

#include "base/writer_thread.h"

namespace kavro {

class WriterState {
 public:
  // Records listed in unlinked may wait for the forget phase.
  bool unlinked_pending() const { return unlinked_pending_; }
  void set_unlinked_pending(bool pending) REQUIRES(writer_thread) { unlinked_pending_ = pending; }
  // Larger merges after batches, as for an offline import.
  bool large_merges() const { return large_merges_; }
  // The seq after every seq handed out in this process (0 before the first).
  uint64_t next_seq_floor() const { return next_seq_floor_; }
  // The first of the seqs this store indexed itself; 0 before the first.
  uint64_t own_seqs_from() const { return own_seqs_from_; }
  // Notes `seq` handed out when meta "next_seq" held `next`.
  void handed_out(uint64_t next, uint64_t seq) REQUIRES(writer_thread) {
    // The first seq handed out here, or a next_seq past all of them (another
    // writer stored events since, indexed under its own settings): the seqs
    // this store indexed begin again.
    if (next > next_seq_floor_) own_seqs_from_ = seq;
    next_seq_floor_ = seq + 1;
  }

 private:
  // Sets large_merges (tests/support/store_access.h).
  friend class StoreTestAccess;

  bool unlinked_pending_ = true;
  bool large_merges_ = false;
  // Past every seq handed out in this process. Events go live before their
  // commit, so a seq of an abandoned transaction may have been seen and is
  // never handed out again, though meta "next_seq" went back with it.
  uint64_t next_seq_floor_ = 0;
  // Every seq from this one up that holds an event was handed out by
  // store_record since the store opened, so its entries are index_entries
  // under these settings (another process's seqs, or a change of
  // indexed_tags, would break that).
  uint64_t own_seqs_from_ = 0;
};

}  // namespace kavro
