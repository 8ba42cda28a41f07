// The online repack: a compact copy of one environment of the store ("main"
// or "bodies") is made beside it while the relay serves, a journal of what is
// written meanwhile is replayed into the copy in rounds, and with the writer
// briefly held the rest is replayed, the copy checked, swapped in and moved
// into place. The old data file is freed in the background once its last
// read has ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "compact/copy.h"
#include "lmdb/lmdb.h"

namespace kavro {

class Store;

struct Repacked {
  // Every table copied, (name, entries), in table-number order.
  std::vector<std::pair<std::string, uint64_t>> tables;
  // Bytes in use of the environment as the repack began, and of the copy as
  // it was put in place.
  uint64_t before = 0;
  uint64_t after = 0;
  std::chrono::nanoseconds elapsed{};
  // How long the writer waited while the repack finished.
  std::chrono::nanoseconds paused{};
};

// The repack's limits. Tests lower them to reach each refusal at once; the
// relay uses the defaults.
struct RepackLimits {
  unsigned rounds = 20;
  // A round shorter than this ends the catching up.
  std::chrono::nanoseconds round = std::chrono::seconds(1);
  // Journal bytes still to replay that the pause may take.
  uint64_t pause_bytes = uint64_t{32} << 20;
  // Free bytes of the file system holding a path; null: free_space.
  std::function<Result<uint64_t>(const std::string&)> free_space;
  // Called after the last replay before the writer is held (tests write there).
  std::function<void(RepackJournal& journal, uint64_t offset)> before_pause;
};

// Runs a whole repack of "main" (`bodies` false) or "bodies" on the calling
// thread; returns once the copy is in place (the old file is freed in the
// background) or the repack has given up. `threads` read ahead of the copy.
// Progress lines go to `sink` and to the log. One repack runs at a time.
Result<Repacked> repack_start(Store& store, bool bodies, unsigned threads, const ProgressSink& sink,
                              const RepackLimits& limits = {});

// What one repack works on.
struct RepackTarget {
  uint64_t index = 0;     // in the store's environment list
  std::string env_dir;    // the environment's directory
  std::string work_dir;   // env_dir/repack
  std::string label;      // "the indexes" or "bodies"
  // Set when a copy was swapped in and out again: reads begun meanwhile may
  // still map it.
  std::weak_ptr<Env> swapped_back;
};

// The copy, the rounds of catching up and the last step, for one target
// whose work directory exists; stops the journal whenever it returns.
Result<Repacked> copy_and_catch_up(Store& store, RepackTarget& target, unsigned threads,
                                   const ProgressSink& sink, uint64_t before, CopyClock::time_point start,
                                   const RepackLimits& limits);

struct Finished {
  uint64_t after = 0;
  std::chrono::nanoseconds paused{};
  // The old data file, put aside, and the environment that used it.
  std::string old_file;
  std::weak_ptr<Env> old_env;
};

// With the writer held: replays what is left of the journal, stops it,
// checks the copy's entry counts, swaps the copy in and puts it in place; on
// a failure after the swap, swaps back and takes a checkpoint.
Result<Finished> finish_with_writer_paused(Store& store, RepackTarget& target,
                                           std::shared_ptr<Environments> copy, RepackJournal& journal,
                                           uint64_t offset, const RepackLimits& limits);

// With the copy swapped in at target.index and the writer held: checkpoints
// the store naming the copy, keeps the old file in repack-old by a hard link
// and renames the copy's lock and data files into place; the old file's path.
Result<std::string> put_copy_in_place(Store& store, const RepackTarget& target);

// Free bytes of the file system holding `path` (available blocks x fragment
// size).
Result<uint64_t> free_space(const std::string& path);

}  // namespace kavro
