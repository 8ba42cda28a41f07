// Syncing files and the directories that name them, for files replaced by a
// rename that must survive a machine crash.
#pragma once

#include <string>

namespace kavro {

// fsync, retried when a signal interrupts it: 0 or the errno.
int fsync_retry(int fd);

// Syncs the directory itself, so that a rename or a new name in it is durable
// and not only the file's bytes: 0 or the errno of the open or the sync.
int sync_directory(const std::string& dir);

}  // namespace kavro
