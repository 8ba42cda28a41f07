/*
 * Starts the test binary again as the child of a crash test, and gives that child its way to
 * register, report and give up. In the parent, spawn_self sets one environment variable and a
 * filter for a single test; in the new process register_child_test sees the variable and registers
 * the entry that the filter then picks. The child writes to fd 3 and the parent reads the other
 * end through the returned read_fd.
 */
#include "support/crash_child.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace kavro::test {

namespace {

class ChildTest : public testing::Test {
 public:
  explicit ChildTest(void (*body)()) : body_(body) {}
  void TestBody() override { body_(); }

 private:
  void (*body_)();
};

}  // namespace

bool register_child_test(const char* suite, const char* name, const char* env_var, const char* file, int line,
                         void (*body)()) {
  if (std::getenv(env_var) == nullptr) return false;
  // gtest calls the factory when the test is to run, and deletes the object it returns.
  testing::RegisterTest(suite, name, nullptr, nullptr, file, line, [body] { return new ChildTest(body); });
  return true;
}

void child_write_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    // A pipe may take only part of the bytes, so off moves on by what was written and the rest is
    // tried again.
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) _exit(4);
    off += static_cast<size_t>(n);
  }
}

void child_fail(const char* who, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", who, what.c_str());
  std::fflush(stderr);
  _exit(3);
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // Where char is signed, a byte such as 0xff would be negative and shift to a negative index.
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string unhex(std::string_view digits) {
  auto v = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string out;
  // Takes digits in pairs, "4a" giving 4 * 16 + 10 = 74; an odd last digit is ignored.
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<char>(v(digits[i]) << 4 | v(digits[i + 1])));
  return out;
}

Spawned spawn_self(const char* test_filter, const char* env_var, const std::string& spec) {
  Spawned out;
  int fds[2];
  // Close-on-exec keeps both original ends out of the child; only the copy on fd 3 survives there.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    out.error = "pipe";
    return out;
  }
  // The child writes on fd 3, a copy of the pipe's write end.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, env_var, std::strlen(env_var)) != 0) env_strings.emplace_back(*e);
  env_strings.push_back(std::string(env_var) + "=" + spec);
  // Holds pointers into env_strings, so it is filled only after the last string is added: growth
  // could move them.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = std::string("--gtest_filter=") + test_filter;
  char* argv[] = {exe.data(), filter.data(), nullptr};
  int rc = posix_spawn(&out.pid, exe.c_str(), &fa, nullptr, argv, envp.data());
  // The parent's write end is closed next: while it stayed open, reading would never reach end of
  // file after the child's death.
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    out.pid = -1;
    out.error = "spawn failed";
    return out;
  }
  out.read_fd = fds[0];
  return out;
}

}  // namespace kavro::test
