#include "tls/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file_sync.h"
#include "base/paths.h"

namespace kavro::tls {

std::string temp_path_for(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = path.rfind('.');
  if (dot != std::string::npos && dot > name_at) return path.substr(0, dot) + ".tmp";
  return path + ".tmp";
}

Status write_file_atomically(const std::string& path, std::string_view bytes) {
  if (int err = make_private_directories(parent_path(path)); err != 0) return Error::from_errno(err);
  const std::string temp = temp_path_for(path);
  // A leftover temp (another mode, or a link planted there) is never written
  // through: the key goes only into a file made here, for the owner alone.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return Error::from_errno(errno);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error::from_errno(errno);
  int err = ::fchmod(fd, 0600) != 0 ? errno : 0;
  if (err == 0) err = write_all(fd, bytes.data(), bytes.size());
  if (err == 0) err = fsync_retry(fd);
  if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  ::close(fd);
  if (err != 0) return Error::from_errno(err);
  return {};
}

}  // namespace kavro::tls
