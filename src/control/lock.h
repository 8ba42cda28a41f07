// The database lock: an exclusive flock on kavro-relay.lock in the database
// directory. Holding a DatabaseLock is holding the lock; dropping it releases it.
// Beside the lock file lies the control socket through which the commands
// reach a running relay.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/error.h"

namespace kavro {

inline constexpr const char* kLockFileName = "kavro-relay.lock";
inline constexpr const char* kControlSocketName = "control.sock";

// `db_dir` joined with "control.sock".
std::string control_socket_path(const std::string& db_dir);

class DatabaseLock {
 public:
  explicit DatabaseLock(int fd) : fd_(fd) {}
  DatabaseLock(DatabaseLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  DatabaseLock& operator=(DatabaseLock&& o) noexcept;
  DatabaseLock(const DatabaseLock&) = delete;
  DatabaseLock& operator=(const DatabaseLock&) = delete;
  ~DatabaseLock();

 private:
  int fd_;
};

struct LockFile {
  int fd;
  std::string path;
};

// Creates the database directory with its parents, then opens (creating if missing)
// the lock file write-only, close-on-exec, never truncated.
Result<LockFile> open_lock_file(const std::string& db_dir);

// The lock, or none when another open of the lock file holds it. Never waits.
Result<std::optional<DatabaseLock>> try_lock_database(const std::string& db_dir);

// The lock, waiting (with one log line) for as long as somebody else holds it.
Result<DatabaseLock> lock_database(const std::string& db_dir);

}  // namespace kavro
