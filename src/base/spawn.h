// Starting a child program in a process group of its own, so that a
// terminal's Ctrl-C reaches the relay alone, which then ends its children.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace kavro {

// Runs argv[0] (looked up on PATH) with `argv`, this process's environment
// and `actions` applied; the signals the relay ignores or blocks act
// normally in the child. 0 with the child's pid, or the error number.
int spawn_in_own_group(const std::vector<std::string>& argv, const posix_spawn_file_actions_t* actions, pid_t& pid);

}  // namespace kavro
