// Per-record work over a long list of seqs spread over threads that each read
// through a transaction of the caller's very snapshot: the answer is the one
// the caller's own transaction would give, only sooner.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/threads.h"
#include "lmdb/lmdb.h"
#include "store/warm.h"

namespace kavro {

class Store;

// Read transactions of the snapshot `txn` sees, for further threads: up to
// `wanted` of them, none past the first that can't be begun or that sees a
// later commit than `txn` (it is ended at once: the writer moved on).
std::vector<Txn> same_snapshot_reads(const Store& store, const Txn& txn, size_t wanted);

// Runs job(i, t) for i from 0 to n - 1: 0 on the calling thread with `txn`,
// each other on a scoped thread of its own with more[i - 1] (run_on_threads).
// Why a thread couldn't start, if one couldn't. REQUIRES: n <= more.size() + 1.
template <typename Job>
std::optional<Error> on_threads(size_t n, Txn& txn, std::vector<Txn>& more, const Job& job) {
  return run_on_threads(n, [&](size_t i) { job(i, i == 0 ? txn : more[i - 1]); });
}

// Seqs one thread of map_in_snapshot takes at least: a test reads a record
// or two (about a microsecond), a thread takes tens to start.
inline constexpr size_t kSeqsPerSnapshotThread = 1024;
// The most threads map_in_snapshot runs on, the calling one included.
inline constexpr size_t kMaxSnapshotThreads = 8;

// Threads for n tests: min(n / kSeqsPerSnapshotThread, 8), at least 1.
size_t snapshot_threads_for(size_t n);

// out[i] = test(t, i) for i from 0 to n - 1, cut into consecutive shares:
// the first on the calling thread with `txn`, each other on a thread of its
// own with one of `more` (map_in_shares, whose errors it gives).
// Test: Result<T>(Txn&, size_t).
template <typename T, typename Test>
Result<std::vector<T>> map_on_threads(Txn& txn, std::vector<Txn>& more, size_t n, const Test& test) {
  return map_in_shares<T>(n, more.size() + 1,
                          [&](size_t share, size_t i) { return test(share == 0 ? txn : more[share - 1], i); });
}

// out[i] = test(t, seqs[i]) for every i, where t reads the snapshot `txn`
// sees: on threads with transactions of that very snapshot
// (same_snapshot_reads, snapshot_threads_for the list's length). When such
// transactions can't be had (a commit came in between) or the list is
// short, all of it is tested on the calling thread, its records warmed
// first. A view that test reads on another thread points into the same
// pages as one read through `txn`, which keeps them as long as it lives.
// Test: Result<T>(Txn&, uint64_t seq).
template <typename T, typename Test>
Result<std::vector<T>> map_in_snapshot(const Store& store, Txn& txn, std::span<const uint64_t> seqs,
                                       const Test& test) {
  std::vector<Txn> more = same_snapshot_reads(store, txn, snapshot_threads_for(seqs.size()) - 1);
  if (more.empty()) read_records_parallel(store, seqs);
  return map_on_threads<T>(txn, more, seqs.size(), [&](Txn& t, size_t i) { return test(t, seqs[i]); });
}

}  // namespace kavro
