// Touching the pages of many records at once, so that a reader about to read
// them one by one finds them in memory instead of faulting a page at a time.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "lmdb/lmdb.h"

namespace kavro {

class Store;

// Reads one byte of every 4096-byte page of each listed record (in list order,
// pages in increasing order), through `txn`, which it ends. A missing record or
// a failed lookup is skipped.
void warm_record_pages(Txn txn, Table events, std::span<const uint64_t> seqs);

// Warms the records of the list on scoped threads, each with a read
// transaction of its own begun before any starts (read_ahead_workers of
// them, fewer when one can't be begun), the list cut by read_ahead_shares;
// nothing for fewer than 64. It changes nothing and gives nothing back: a
// failure only leaves the caller reading colder pages.
void read_records_parallel(const Store& store, std::span<const uint64_t> seqs);

// The workers wanted for n numbers: none below 64, else min(n / 32, 8).
size_t read_ahead_workers(size_t n);
// The lengths of the consecutive shares of n numbers over t transactions:
// n / t + 1 each, the last shorter, at most t of them.
std::vector<size_t> read_ahead_shares(size_t n, size_t transactions);

}  // namespace kavro
