// Giving an old data file back to the file system: a "repack-free" thread
// waits until nothing uses the file any more, then shortens it from its end a
// little at a time, resting between steps, and removes it.
#pragma once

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

struct Repack {
  // Starts a detached "repack-free" thread running repack_thread on the job;
  // a thread that can't start is logged at WARN and the file stays.
  static void spawn_release_old_file(const std::string& path, std::weak_ptr<Env> old_env = {});
};

// The thread's body; it reports only in the log.
void repack_thread(ReleaseJob job);

}  // namespace kavro
