/*
 * Starts a child through posix_spawnp, with attributes that set its process group and signal
 * handling before the program runs.
 */
#include "base/spawn.h"

#include <signal.h>

extern char** environ;

namespace kavro {

int spawn_in_own_group(const std::vector<std::string>& argv, const posix_spawn_file_actions_t* actions, pid_t& pid) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, none;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGHUP);
  sigemptyset(&none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  // Group 0 makes the child's own pid its group id.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  // The argument array needs writable char pointers, so they point into this copy, which must stay
  // unchanged until the spawn. argv must hold at least the program's name.
  std::vector<std::string> args = argv;
  std::vector<char*> pointers;
  for (auto& a : args) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  const int rc = posix_spawnp(&pid, args.front().c_str(), actions, &attr, pointers.data(), environ);
  posix_spawnattr_destroy(&attr);
  return rc;
}

}  // namespace kavro
