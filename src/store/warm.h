// Touching the pages of many records at once, so that a reader about to read
// them one by one finds them in memory instead of faulting a page at a time.
#pragma once

#include <cstdint>
#include <span>

#include "lmdb/lmdb.h"

namespace kavro {

class Store;

// Reads one byte of every 4096-byte page of each listed record (in list order,
// pages in increasing order), through `txn`, which it ends. A missing record or
// a failed lookup is skipped.
void warm_record_pages(Txn txn, Table events, std::span<const uint64_t> seqs);

// Warms the records of the list on scoped threads, each with a read
// transaction of its own (the list length / 32 threads below 256 numbers,
// else 8); nothing for fewer than 64. It changes nothing and gives nothing
// back: a failure only leaves the caller reading colder pages.
void read_records_parallel(const Store& store, std::span<const uint64_t> seqs);

}  // namespace kavro
