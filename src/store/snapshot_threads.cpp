/*
 * Gives further threads the caller's snapshot by opening read transactions one by one and
 * comparing their LMDB transaction ids with the caller's.
 */
#include "store/snapshot_threads.h"

#include <algorithm>

#include "base/fail_point.h"
#include "store/store.h"

namespace kavro {

namespace {

// Whether two read transactions see the same commit of every environment.
bool same_snapshot(const Txn& a, const Txn& b) {
  for (uint64_t env = 0; env < 2; ++env) {
    MDB_txn* x = a.raw(env);
    MDB_txn* y = b.raw(env);
    if ((x == nullptr) != (y == nullptr)) return false;
    // A read transaction's id is that of the commit it reads, so equal ids mean equal data.
    if (x != nullptr && mdb_txn_id(x) != mdb_txn_id(y)) return false;
  }
  return true;
}

}  // namespace

std::vector<Txn> same_snapshot_reads(const Store& store, const Txn& txn, size_t wanted) {
  std::vector<Txn> more;
  more.reserve(wanted);
  while (more.size() < wanted) {
    if (fail_point("snapshot.begin_read") != 0) break;
    auto t = store.begin_read();
    // Trying again would be no use: a newer transaction never sees an older commit.
    if (!t || !same_snapshot(txn, *t)) break;
    more.push_back(std::move(t).value());
  }
  return more;
}

size_t snapshot_threads_for(size_t n) {
  // 5000 seqs give 4 threads; 500 divide to 0, raised to 1, so callers can subtract one.
  return std::clamp<size_t>(n / kSeqsPerSnapshotThread, 1, kMaxSnapshotThreads);
}

}  // namespace kavro
