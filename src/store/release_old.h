// Giving an old data file back to the file system: a "repack-free" thread
// waits until nothing uses the file any more, then shortens it from its end a
// little at a time, resting between steps, and removes it. `free-old` frees
// the old files of an offline compaction the same way, on its own thread.
//
// "Nothing uses it" means: the old environment is gone (for a repack's data
// file), and no process maps the file or holds it open. LMDB's reader table
// can't tell the latter: a read-only command (export, deletions) keeps the
// file mapped between its short read transactions, and truncating the file
// under its mapping would kill it with SIGBUS.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "lmdb/lmdb.h"

namespace kavro {

struct ReleaseJob {
  std::string path;
  // The environment that used the file (a repack's replaced data file); none
  // for files no environment uses.
  std::weak_ptr<Env> old_env;
};

// The sizes and waits of the gradual freeing. Only tests change them.
struct ReleaseTuning {
  // Cut from the end of the file at a time.
  uint64_t step = 268'435'456;
  // The rest after a step is 4 times what the step took, at least this.
  std::chrono::milliseconds min_pause{200};
  // How often the old environment, and the processes using the file, are
  // looked at again while they hold it.
  std::chrono::milliseconds poll{5000};
  // How often free-old reports how much is left.
  std::chrono::milliseconds progress_every{5000};
  // Seams for tests and benchmarks, called on the freeing thread: after each
  // truncation with the new size and the time the truncation took, and after
  // each rest between steps with its length.
  std::function<void(uint64_t, std::chrono::nanoseconds)> after_step;
  std::function<void(std::chrono::nanoseconds)> after_pause;
  // ... after each look that found a process using the file.
  std::function<void(pid_t)> after_look_found_user;
  // ... and after each look that found the old environment still open.
  std::function<void()> after_look_found_env;
};

struct Repack {
  // Starts a detached "repack-free" thread running repack_thread on the job;
  // a thread that can't start is logged at WARN and the file stays.
  static void spawn_release_old_file(const std::string& path, std::weak_ptr<Env> old_env = {});
};

// The thread's body; it reports only in the log.
void repack_thread(ReleaseJob job);
void repack_thread(ReleaseJob job, const ReleaseTuning& tuning);

// A process other than this one that maps or holds open the file with this
// device and inode, or this process when it maps it; none when there is none.
// Processes whose /proc entries can't be read (another user's) are not seen.
std::optional<pid_t> process_using_file(dev_t dev, ino_t ino);

struct FreedOldFile {
  enum class How {
    freed,        // shortened step by step and removed
    missing,      // gone before it could be opened: nothing was removed
    second_name,  // the file has another name: only this name was removed
  };
  How how = How::freed;
  uint64_t size = 0;  // the file's size when freeing began (0 unless freed)
  std::chrono::nanoseconds took{0};
};

// One line of progress, without its newline.
using FreeingProgress = std::function<void(const std::string&)>;

// free-old's freeing of one old file, on the calling thread: the same steps
// and rests as the thread's, with "{path}: {x} GB of {y} GB left" at most
// every `progress_every`, and a line when it waits for a process using it.
// Fails with "Could not free {path}" and the cause.
Result<FreedOldFile> free_old_file(const std::string& path, const FreeingProgress& progress,
                                   const ReleaseTuning& tuning = {});
// The same with its progress lines on standard error.
Result<FreedOldFile> free_old_file(const std::string& path);

}  // namespace kavro
