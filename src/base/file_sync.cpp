#include "base/file_sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace kavro
