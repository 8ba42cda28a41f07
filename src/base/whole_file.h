// Reading a small file whole, as the kernel's /proc files are read: they
// have no size to ask for beforehand.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

namespace kavro {

// Appends what is left of an open file, read to its end and retried when a
// signal interrupts a read: 0, or the errno of the read that failed.
inline int read_to_end(int fd, std::string& out) {
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    out.append(buf, static_cast<size_t>(n));
  }
}

// The file's bytes; none when it can't be opened or read.
inline std::optional<std::string> read_whole_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  const int err = read_to_end(fd, out);
  ::close(fd);
  if (err != 0) return std::nullopt;
  return out;
}

}  // namespace kavro
