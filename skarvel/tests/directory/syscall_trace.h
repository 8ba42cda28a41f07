// Runs one disabled test of the current binary under strace, in a directory
// it names through SKARVEL_TRACE_DIR, and reads back the durable steps taken
// on that directory, one word per call: "dirsync" (the directory's own
// sync), "tmpsync" (a temporary file's), "sync NAME", "rename NAME" (a
// temporary file onto NAME) and "unlink NAME".
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/file_bytes.h"

namespace skarvel::test {

// False (the test then skips) when strace is missing; in CI that fails.
inline bool strace_available() {
  if (::access("/usr/bin/strace", X_OK) == 0) return true;
  if (std::getenv("CI")) ADD_FAILURE() << "strace is missing";
  return false;
}

struct Trace {
  std::vector<std::string> calls;
  std::string log;  // strace's own lines, for failure messages
};

// `syscalls`: strace's -e trace= list; "calls" only reads the default's.
inline Trace trace_disabled_test(const std::filesystem::path& root, const std::string& test_name,
                                 const std::string& syscalls = "fdatasync,fsync,rename,renameat2,unlink,unlinkat") {
  Trace out;
  const std::filesystem::path log = root / ".trace";
  // LeakSanitizer cannot run under ptrace.
  const std::string cmd = "ASAN_OPTIONS=detect_leaks=0 SKARVEL_TRACE_DIR='" + root.string() +
                          "' /usr/bin/strace -f -y -o '" + log.string() +
                          "' -e trace=" + syscalls + " /proc/" +
                          std::to_string(::getpid()) + "/exe --gtest_also_run_disabled_tests --gtest_filter=" +
                          test_name + " > /dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  out.log = kavro::test::read_bytes(log);
  std::istringstream lines(out.log);
  std::string line;
  const std::string r = root.string();
  const std::regex sync_re(R"re((fdatasync|fsync)\(\d+<([^>]*)>\))re");
  const std::regex rename_re(R"re(rename(?:at2)?\(.*"[^"]*/(\.tmp[^"/]*)".*"[^"]*/([^"/]+)"[^)]*\) = 0)re");
  const std::regex unlink_re(R"re(unlink(?:at)?\(.*"[^"]*/([^"/]+)"[^)]*\) = 0)re");
  std::smatch m;
  while (std::getline(lines, line)) {
    if (line.find(r) == std::string::npos) continue;
    if (std::regex_search(line, m, sync_re)) {
      const std::string path = m[2];
      out.calls.push_back(path == r                                   ? "dirsync"
                          : path.find("/.tmp") != std::string::npos ? "tmpsync"
                                                                      : "sync " + path);
    } else if (std::regex_search(line, m, rename_re)) {
      out.calls.push_back("rename " + m[2].str());
    } else if (std::regex_search(line, m, unlink_re)) {
      out.calls.push_back("unlink " + m[1].str());
    }
  }
  return out;
}

}  // namespace skarvel::test
