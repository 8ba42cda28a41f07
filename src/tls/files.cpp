#include "tls/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file_sync.h"
#include "base/paths.h"

namespace kavro::tls {

namespace {

// Makes `dir` and its missing ancestors 0700 (as the umask allows); ones that
// exist stay as they are.
int make_parents(const std::string& dir) {
  if (dir.empty() || dir == "/") return 0;
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (errno != ENOENT) return errno;
  if (int err = make_parents(parent_path(dir)); err != 0) return err;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  return 0;
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace

std::string temp_path_for(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = path.rfind('.');
  if (dot != std::string::npos && dot > name_at) return path.substr(0, dot) + ".tmp";
  return path + ".tmp";
}

Status write_file_atomically(const std::string& path, std::string_view bytes) {
  if (int err = make_parents(parent_path(path)); err != 0) return Error::from_errno(err);
  const std::string temp = temp_path_for(path);
  // A leftover temp (another mode, or a link planted there) is never written
  // through: the key goes only into a file made here, for the owner alone.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return Error::from_errno(errno);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error::from_errno(errno);
  int err = ::fchmod(fd, 0600) != 0 ? errno : 0;
  if (err == 0) err = write_all(fd, bytes);
  if (err == 0) err = fsync_retry(fd);
  if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  ::close(fd);
  if (err != 0) return Error::from_errno(err);
  return {};
}

}  // namespace kavro::tls
