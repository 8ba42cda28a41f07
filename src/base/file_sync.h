// Syncing files and the directories that name them, for files replaced by a
// rename that must survive a machine crash.
#pragma once

#include <cstddef>
#include <string>

namespace kavro {

// fsync, retried when a signal interrupts it: 0 or the errno.
int fsync_retry(int fd);

// Every write in full, retried when a signal interrupts it: 0 or the errno.
int write_all(int fd, const void* data, size_t len);

// Makes `dir` and the missing directories above it, each 0700 whatever the
// umask and synced into its parent, so that a crash can't lose the name a key
// file hangs under. Directories that exist keep their modes. 0 or the errno.
int make_private_directories(const std::string& dir);

// Writes a new secret file at `path` that is never seen there partial: whole
// and synced under a temporary sibling name (0600 whatever the umask, never
// through a symbolic link), then linked into place, which fails when
// anything is at the path already, and the directory synced last. A failure
// before the link leaves no file at the path. Fail points "<points>.created",
// ".written", ".synced", ".linked" and ".unlinked" follow each step. 0 or the errno.
int create_secret_file(const std::string& path, const void* data, size_t len, const std::string& points);

// Syncs the directory itself, so that a rename or a new name in it is durable
// and not only the file's bytes: 0 or the errno of the open or the sync.
int sync_directory(const std::string& dir);

}  // namespace kavro
