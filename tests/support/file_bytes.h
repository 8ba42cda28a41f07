// Whole files as bytes and their mode bits, for tests of the files the relay
// writes and of what /proc says.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace kavro::test {

// The whole file; empty when it can't be opened or a read fails (a /proc
// file of a process that went meanwhile fails with ESRCH, which a stream
// would throw on). Read in bulk, not a character at a time: the tests read
// files of tens of MiB, which took seconds each unoptimised.
inline std::string read_bytes(const std::filesystem::path& path) {
  std::string bytes;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) bytes.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) bytes.clear();
      break;
    }
    bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return bytes;
}

// The names of this process's threads as /proc lists them now; a thread that
// ended meanwhile gives an empty one.
inline std::vector<std::string> thread_names() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::string name = read_bytes(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    out.push_back(std::move(name));
  }
  return out;
}

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The permission bits of what is at `path` (symbolic links followed).
inline unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

}  // namespace kavro::test
