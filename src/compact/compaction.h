// Offline compaction: copying an environment's tables into a new, packed
// environment; putting such a copy in place of an environment's data file;
// writing a data file anew into a new file and putting that in place. The old
// data file stays beside the new one as "data.mdb.old". The caller holds the
// database lock and no relay runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "compact/copy.h"

namespace kavro {

struct CopyReport {
  // (table name, entries), in the source's table order.
  std::vector<std::pair<std::string, uint64_t>> tables;
  CopyClock::duration splitting{};
  CopyClock::duration elapsed{};
  // How long the relay's writer waited; none offline.
  std::optional<CopyClock::duration> writer_waited;
  // Bytes in use: (last page number + 1) x page size.
  uint64_t before = 0;
  uint64_t after = 0;
};

// Copies every named table of the environment in `source_dir` into a new
// environment in `target_dir` (made with its parents), with `threads` threads
// reading ahead; progress lines go to standard error. Refuses an environment
// that this process has open, a table name that isn't UTF-8 or not one of the
// relay's tables, and tables with other flags (MDB_INCOMPATIBLE). A failed copy
// stays in `target_dir`.
Result<CopyReport> copy_environment(const std::string& source_dir, const std::string& target_dir, uint64_t map_size,
                                    unsigned threads);

// Compacts the environment in `env_dir` in place: a copy in env_dir/"compact"
// takes the place of "data.mdb", whose old file keeps the name
// "data.mdb.old", and whose mode and owner it gets. At every moment
// "data.mdb" names a whole database, the old one or the copy. Fail point "compaction.step": before each step that puts
// the copy in place, and once after the last.
Result<CopyReport> compact_database(const std::string& env_dir, uint64_t map_size, unsigned threads);

// Writes the first `length` bytes of `source` into `target`, which must not
// exist, 16 MiB at a time, with progress on standard error, and syncs it. The
// new file gets the source's mode and owner. On failure `target` stays.
Status copy_file_with_progress(const std::string& source, const std::string& target, uint64_t length);
// "Could not write {} anew" (path) around a failure.
Status could_not_write_anew(Status result, const std::string& path);

// Puts `new_file` in place of `data_file` in `env_dir`, the old file keeping
// the name "data.mdb.old", and removes the lock file. Fail point
// "compaction.step" as in compact_database.
Status swap_in_copy(const std::string& data_file, const std::string& env_dir, const std::string& new_file);
// "Could not put the copy in place in {}" (directory) around a failure.
Status could_not_put_in_place(Status result, const std::string& dir);

// An interrupted compaction can leave env_dir/"data.mdb.old" as only a second
// name of the live data file. Such a name is removed (never truncated: that
// would truncate the database); whether there was one.
Result<bool> drop_second_name_of_data_file(const std::string& env_dir);

}  // namespace kavro
