/*
 * Creates files and directories so that their names survive a crash as well as their bytes:
 * contents are synced through the file, names through the directory that holds them. Failures
 * travel as errno values with 0 for success, so that one step can be made to depend on the last.
 * Creating a secret file builds on the other helpers: write a temporary, sync it, link it to its
 * final name, remove the temporary, sync the directory.
 */
#include "base/file_sync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fail_point.h"
#include "base/paths.h"
#include "base/random.h"
#include "base/text.h"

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
    if (n == 0) return EIO;  // no progress: don't spin
    // write may take less than it was given: when 60 of 100 bytes went out, the next round starts
    // 60 further on with 40 left.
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
    // For "/a/b" the prefixes are "/a" and then "/a/b"; at the last component slash is npos and
    // substr gives the whole path.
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

int create_secret_file(const std::string& path, const void* data, size_t len, const std::string& points) {
  const auto point = [&](const char* step) { return fail_point((points + step).c_str()); };
  // A name of its own per attempt, so that a temporary left by a killed
  // process never blocks a later one.
  uint8_t tag[8];
  os_random(tag, sizeof tag);
  const std::string temp = path + ".new-" + to_hex(tag, sizeof tag);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  const auto fail = [&](int err) {
    ::unlink(temp.c_str());
    return err;
  };
  // Each step runs only while err is 0, so the first failure skips the rest but still reaches the
  // close.
  int err = point(".created");
  if (err == 0 && ::fchmod(fd, 0600) != 0) err = errno;
  if (err == 0) err = write_all(fd, data, len);
  if (err == 0) err = point(".written");
  if (err == 0) err = fsync_retry(fd);
  // An earlier error wins over one from close. EINTR is let pass because the data has been synced
  // by then.
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  if (err == 0) err = point(".synced");
  if (err != 0) return fail(err);

  // link, unlike rename, never replaces a file another process made meanwhile.
  if (::link(temp.c_str(), path.c_str()) != 0) return fail(errno);
  // From here on the final name exists: a failure removes at most the temporary and leaves the
  // complete file at the path.
  if (int e = point(".linked")) return fail(e);
  if (::unlink(temp.c_str()) != 0) return errno;
  if (int e = point(".unlinked")) return e;
  const std::string dir = parent_path(path);
  return sync_directory(dir.empty() ? (path[0] == '/' ? "/" : ".") : dir);
}

}  // namespace kavro
