// Standard output sent to a file the test can read while other threads go on
// writing to it: for waiting until a background task has logged a line.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

namespace kavro::test {

class StdoutTap {
 public:
  StdoutTap() {
    std::string t = (std::filesystem::temp_directory_path() / "kavro-stdout-XXXXXX").string();
    int fd = ::mkstemp(t.data());
    path_ = t;
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~StdoutTap() {
    restore();
    if (reader_ >= 0) ::close(reader_);
    ::unlink(path_.c_str());
  }
  StdoutTap(const StdoutTap&) = delete;
  StdoutTap& operator=(const StdoutTap&) = delete;

  // Keeps a descriptor for reading open from now on, so that the text can be
  // read while the process has none to spare.
  void hold_reader() {
    if (reader_ < 0) reader_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  }

  // Everything written so far.
  std::string text() const {
    std::string out;
    if (reader_ >= 0) {
      char buf[4096];
      ssize_t n;
      while ((n = ::pread(reader_, buf, sizeof buf, static_cast<off_t>(out.size()))) > 0)
        out.append(buf, static_cast<size_t>(n));
      return out;
    }
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
  }
  size_t count(std::string_view needle) const {
    std::string all = text();
    size_t n = 0;
    for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + needle.size())) ++n;
    return n;
  }
  // Waits until `needle` has been written `times` times; false at the timeout.
  bool wait_for(std::string_view needle, size_t times = 1,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (count(needle) >= times) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return count(needle) >= times;
  }
  // Puts standard output back; the text stays readable.
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::string take() {
    restore();
    return text();
  }

 private:
  std::string path_;
  int saved_ = -1;
  int reader_ = -1;
};

}  // namespace kavro::test
