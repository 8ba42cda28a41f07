/*
 * Takes the database lock in two steps: the directory and lock file are created if missing, then
 * an exclusive flock is applied to the opened descriptor. Both ways of locking try without waiting
 * first and differ in what a held lock means: an empty result, or a logged wait. On success the
 * descriptor passes to a DatabaseLock, which closes it; when locking fails it is closed here.
 */
#include "control/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/paths.h"
#include "base/text.h"
#include "log/log.h"

namespace kavro {

namespace {

constexpr const char* kTarget = "kavro_relay::control";

// mkdir -p: every missing component, 0777 before the umask.
int make_dirs(const std::string& dir) {
  std::string so_far;
  size_t i = 0;
  // For "/a/b" the prefixes are "", "/a" and "/a/b"; the empty one is skipped, and a doubled slash
  // only repeats a mkdir that ends in EEXIST.
  while (i <= dir.size()) {
    size_t j = dir.find('/', i);
    if (j == std::string::npos) j = dir.size();
    so_far = dir.substr(0, j);
    if (!so_far.empty() && mkdir(so_far.c_str(), 0777) != 0 && errno != EEXIST) return errno;
    i = j + 1;
  }
  // EEXIST is also what mkdir reports for a plain file of that name, so the final path is checked
  // to be a directory.
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  return 0;
}

// Returns 0 or the errno; a wait cut short by a signal starts again.
int flock_retrying(int fd, int op) {
  while (flock(fd, op) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

Error lock_error(int err) { return Error("couldn't lock the database", Error::from_errno(err)); }

}  // namespace

DatabaseLock& DatabaseLock::operator=(DatabaseLock&& o) noexcept {
  // Without this check a self-move would close the descriptor and then keep its number.
  if (this != &o) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

DatabaseLock::~DatabaseLock() {
  if (fd_ >= 0) close(fd_);
}

std::string control_socket_path(const std::string& db_dir) {
  // "" gives a name relative to the working directory, and "/db/" gets no second slash.
  if (db_dir.empty() || db_dir.back() == '/') return db_dir + kControlSocketName;
  return db_dir + "/" + kControlSocketName;
}

Result<LockFile> open_lock_file(const std::string& db_dir) {
  if (int err = make_dirs(db_dir))
    return Error(fmt::format("Could not create the database directory {}", lossy_utf8(db_dir)),
                 Error::from_errno(err));
  std::string path = path_join(db_dir, kLockFileName);
  int fd;
  do {
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error(fmt::format("Could not open {}", lossy_utf8(path)), Error::from_errno(errno));
  return LockFile{fd, std::move(path)};
}

Result<std::optional<DatabaseLock>> try_lock_database(const std::string& db_dir) {
  auto file = open_lock_file(db_dir);
  if (!file) return std::move(file).error();
  int err = flock_retrying(file->fd, LOCK_EX | LOCK_NB);
  if (err == 0) return std::optional<DatabaseLock>(DatabaseLock(file->fd));
  close(file->fd);
  if (err == EWOULDBLOCK) return std::optional<DatabaseLock>();
  return lock_error(err);
}

Result<DatabaseLock> lock_database(const std::string& db_dir) {
  auto file = open_lock_file(db_dir);
  if (!file) return std::move(file).error();
  int err = flock_retrying(file->fd, LOCK_EX | LOCK_NB);
  if (err == EWOULDBLOCK) {
    KLOG(Info, kTarget, "waiting for the lock on {}: a kavro-relay delete, or another relay, is using the database",
         lossy_utf8(file->path));
    err = flock_retrying(file->fd, LOCK_EX);
  }
  if (err != 0) {
    close(file->fd);
    return lock_error(err);
  }
  return DatabaseLock(file->fd);
}

}  // namespace kavro
