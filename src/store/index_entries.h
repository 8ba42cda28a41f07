// An event's secondary index entries and how they are written and taken out
// through the memtable (index_entries.cpp, remove.cpp); the checks at insert
// whether a stored deletion or request to vanish covers an event, the data
// derived from a new current version, and what a newly stored deletion or
// request to vanish sets in motion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/writer_thread.h"
#include "lmdb/lmdb.h"
#include "memtable/memtable.h"
#include "store/insert_outcome.h"

namespace kavro {

class Store;
class WriteTxn;
struct DeletionTarget;
struct DerivedPrep;
struct RecordView;

// kinds, author_kinds, tags and facets entries, in that order. Any thread.
std::vector<IndexEntry> index_entries(const Store& store, const RecordView& record);
// Through the memtable for its tables, else an LMDB put without duplicates.
LmdbStatus put_index_value(Store& store, WriteTxn& wtxn, Table table, std::string_view key, std::string_view value)
    REQUIRES(writer_thread);
// Deletes one index value as the transaction sees it; false when it doesn't see it.
// `stored` as in Memtable::delete_if_present.
LmdbResult<bool> delete_value(Store& store, WriteTxn& wtxn, Table table, std::string_view key,
                              std::string_view value, Memtable::Stored stored = Memtable::Stored::look_up)
    REQUIRES(writer_thread);
// delete_value of old_value, then put_index_value of new_value, in one
// lookup of the key; whether it deleted.
LmdbResult<bool> replace_value(Store& store, WriteTxn& wtxn, Table table, std::string_view key,
                               std::string_view old_value, std::string_view new_value,
                               Memtable::Stored stored = Memtable::Stored::look_up) REQUIRES(writer_thread);
// Before the delete_value of entries[i]: prefetches where the memtable
// keeps the key a few entries ahead (and at 0 the first few), so that the
// deletions' misses overlap.
void prefetch_deletes(const Store& store, Txn& txn, const std::vector<IndexEntry>& entries, size_t i)
    REQUIRES(writer_thread);

// A stored deletion or request to vanish covers the event. Any thread, as
// are the two below.
LmdbResult<bool> is_deleted(const Store& store, Txn& txn, const RecordView& record);
// created_at of the pubkey's newest request to vanish.
LmdbResult<std::optional<uint32_t>> vanish_time(const Store& store, Txn& txn, const uint8_t* pubkey32);
// The targets of a kind 5 deletion: ids (sorted, no repeats), addresses (address
// keys, sorted, no repeats) the author may delete, the author and created_at.
DeletionTarget deletion_targets(const RecordView& record);

// A new current version is stored: the search and ranking side's steps, and
// the profile's place in the trust ranking.
LmdbStatus derive_at_insert(Store& store, WriteTxn& wtxn, uint64_t seq, const RecordView& record,
                            const DerivedPrep* prepared = nullptr) REQUIRES(writer_thread);
// A new current version is stored: deletion-filter keys, and the deletion a
// kind 5 or 62 starts.
LmdbStatus after_current_stored(Store& store, WriteTxn& wtxn, uint64_t seq, const RecordView& record)
    REQUIRES(writer_thread);

}  // namespace kavro
