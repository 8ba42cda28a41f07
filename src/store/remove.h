// Taking stored events out of the indexes (remove.cpp), beside
// Store::remove_event: unindexing a version, keeping a replaced one as
// history, and relinking the newest older version of an address once its
// current version is gone.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/writer_thread.h"
#include "lmdb/lmdb.h"
#include "memtable/memtable.h"

namespace kavro {

struct IndexEntry;
struct RecordView;
class SeqSet;
class Store;
class Txn;
class WriteTxn;

// A version its successor's insert has read already: the decoded record,
// and its entries left to take out (the successor swapped the others).
// indexed_here: the current version, indexed by this store (its seq at or
// past the writer's own_seqs_from) and not being swept, so that each of its
// entries is in the indexes.
struct ReplacedVersion {
  const RecordView& record;
  const std::vector<IndexEntry>& gone;
  bool indexed_here = false;
};

// Takes the event out of the secondary indexes. `entries`, when given, are
// the index entries to take out in place of all of the record's: its
// successor has swapped the others' values, and the event's authors and
// created values, for its own in place already.
// `stored`: Stored::known when every entry is known to be in the indexes
// (see ReplacedVersion::indexed_here), so none is looked up in LMDB.
LmdbStatus unindex_event(WriteTxn& wtxn, uint64_t seq, const RecordView& record,
                         const std::vector<IndexEntry>* entries = nullptr,
                         Memtable::Stored stored = Memtable::Stored::look_up) REQUIRES(writer_thread);
// Deletes the trust ranking entry of a profile's version stored under seq
// (the record gives the author and the kind; only kind 0 has one).
LmdbStatus drop_trust_entry(const Store& store, Txn& txn, uint64_t seq, const RecordView& record);
// Takes a replaced version out of the indexes, keeping it as history; false
// when no record is stored under seq. With `replaced`, the record is not read again.
LmdbResult<bool> unindex_replaced(WriteTxn& wtxn, uint64_t seq, const ReplacedVersion* replaced = nullptr)
    REQUIRES(writer_thread);
// Makes the newest live older version of the address current again;
// versions in `plan` (the deletion under way) are passed over.
LmdbStatus relink_previous(WriteTxn& wtxn, std::string_view address, uint32_t now, std::vector<uint64_t>& removed,
                           const SeqSet* plan = nullptr) REQUIRES(writer_thread);

}  // namespace kavro
