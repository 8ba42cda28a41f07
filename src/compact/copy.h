// Copying every table of one LMDB environment into a new, empty one, packed in
// key order, with threads reading ahead of the copier and a check of every
// table's entry count; beside a serving relay the copier steps aside for the
// relay's writes. Used by the offline compaction and the online repack.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "compact/key_ranges.h"
#include "lmdb/lmdb.h"

namespace kavro {

using CopyClock = std::chrono::steady_clock;
// One progress line at a time.
using ProgressSink = std::function<void(const std::string&)>;

struct CopyInputs {
  CopyClock::time_point start;
  std::shared_ptr<Environments> source;
  // In the order of their table numbers.
  std::vector<TableInfo> source_tables;
  std::shared_ptr<Environments> copy;
  // For each source table, at the same position, the copy's table.
  std::vector<Table> copy_tables;
  unsigned threads = 0;
  // Beside a serving relay: step aside for its writes.
  bool online = false;
};

struct CopiedTables {
  // (table name, entries), in the order of the source tables.
  std::vector<std::pair<std::string, uint64_t>> tables;
  CopyClock::duration splitting{};
};

// The content of one progress line.
struct CopyProgress {
  std::string table;
  std::string unit = "entries";
  uint64_t done = 0;
  uint64_t total = 0;
  uint64_t bytes = 0;
  CopyClock::duration elapsed{};
  CopyClock::duration waited{};
};
// "tags: 1000000 of 6000000 entries, 0.4 GB, in 120s, about 10 minutes left"
std::string to_string(const CopyProgress& p);

// Copies the source tables into the copy's. `source_txn`: a read transaction
// on the source to copy from (a repack's snapshot); without one the copy
// begins its own. Errors: splitting and LMDB errors as they come, "Could not
// copy the table {}" around a failure while copying it, "the copy of the
// table {} has {} entries, not {}" when the counts differ afterwards.
Result<CopiedTables> copy_tables(const CopyInputs& inputs, Txn* source_txn, const ProgressSink& sink);

// Waits, at most 5 s, until the relay's writer is idle or fresh in its phase
// (under 250 ms) and fewer than 50 writes wait in its queue; the time waited.
CopyClock::duration wait_for_relay_writes();

}  // namespace kavro
