#include "base/file_sync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/paths.h"

namespace kavro {

int fsync_retry(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int sync_directory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int err = fsync_retry(fd);
  ::close(fd);
  return err;
}

int write_all(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    const ssize_t n = ::write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return 0;
}

int make_private_directories(const std::string& dir) {
  if (dir.empty()) return 0;
  size_t pos = dir.find_first_not_of('/');
  while (pos != std::string::npos) {
    const size_t slash = dir.find('/', pos);
    const std::string prefix = dir.substr(0, slash);
    if (::mkdir(prefix.c_str(), 0700) == 0) {
      // mkdir's mode passes through the umask, which may not take bits away here.
      if (::chmod(prefix.c_str(), 0700) != 0) return errno;
      const std::string above = parent_path(prefix);
      if (int err = sync_directory(above.empty() ? (prefix[0] == '/' ? "/" : ".") : above)) return err;
    } else if (errno != EEXIST) {
      return errno;
    }
    pos = slash == std::string::npos ? slash : dir.find_first_not_of('/', slash);
  }
  return 0;
}

}  // namespace kavro
