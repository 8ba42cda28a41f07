// The commands that give a thinned-out database's space back: compact (with
// the relay stopped), repack (through the relay, or here when none runs) and
// free-old (the old files compact keeps beside the new ones). Results go to
// one printer, progress to the other.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "store/release_old.h"

namespace kavro {

class Store;

// Opens the database for writing, with its recovery (the program's
// open_database); the caller holds the database lock.
using OpenForWriting = std::function<Result<std::shared_ptr<Store>>()>;

// Where a command's lines go: its results and its progress. Each call gets
// whole lines, newlines included.
struct CommandPrinter {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
  // Standard output (under the log lines' lock) and standard error.
  static CommandPrinter standard();
};

struct CompactParams {
  std::string db_dir;
  uint64_t map_size = 0;
  // Opens the database before it is compacted; not used with from and into.
  OpenForWriting open;
  // Read-ahead threads of the copy (it brings them within its own bounds).
  uint64_t threads = 32;
  // Compact the event records as well.
  bool bodies = false;
  // With both: copy the database in `from` into `into`, taking no lock.
  std::optional<std::string> from;
  std::optional<std::string> into;
  // Seams for tests: free bytes beside a path (null: the file system's count
  // through statvfs), and whether the records file is to be written anew
  // (null: records_suit_writing_anew).
  std::function<Result<uint64_t>(const std::string&)> free_space;
  std::function<bool(const struct stat& bodies, const struct stat& main)> write_anew_suits;
};

// Whether the records file `bodies` would sit better in the smaller records
// of the freshly compacted index file `main`: both on one device, main's
// preferred block size smaller (on ZFS, the record size a file keeps from
// when it was written), and each file larger than its own block.
bool records_suit_writing_anew(const struct stat& bodies, const struct stat& main);

// compact: with both `from` and `into`, a copy of a stopped database (or a
// snapshot) elsewhere; else the relay's database compacted in place under
// the database lock, refused while a relay holds it or while an earlier
// compact's old file is there. A leftover name of the live data file that an
// interrupted compaction made is removed, never freed.
Status run_compact(const CompactParams& params, const CommandPrinter& print);

struct RepackParams {
  std::string db_dir;
  // Opens the database when no relay answers.
  OpenForWriting open;
  uint64_t threads = 32;
  // The event records rather than the indexes.
  bool bodies = false;
};

// repack: a relay answering on control.sock does it, its progress printed as
// it comes; with nobody answering and the lock free it is done here, under
// the lock. Then each table's entries and the sizes, time and pause.
Status run_repack(const RepackParams& params, const CommandPrinter& print);

// free-old: frees data.mdb.old and then bodies/data.mdb.old a step at a time,
// each once no process maps or holds it. A name that is only a second name of
// a file still in use is removed and the file kept.
Status run_free_old(const std::string& db_dir, const CommandPrinter& print, const ReleaseTuning& tuning = {});

}  // namespace kavro
