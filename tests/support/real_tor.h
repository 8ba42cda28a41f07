// The real tor daemon in tests: always with the network disabled, never with
// the system's torrc. Without a tor on PATH such a test is skipped, except
// under CI=true, where it fails (KAVRO_REQUIRE_TOR).
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/file_bytes.h"
#include "support/node_script.h"
#include "tor/daemon.h"

namespace kavro::test {

inline bool tor_on_path() { return run_command("command -v tor").status == 0; }

// A process's command line, its arguments joined by spaces; empty once gone.
inline std::string process_command_line(pid_t pid) {
  std::string text = read_bytes("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : text) {
    if (c == '\0') c = ' ';
  }
  return text;
}

// The running processes named tor.
inline std::vector<pid_t> tor_processes() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (read_bytes((entry.path() / "comm").string()) == "tor\n") out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// The tors that read the system's configuration: the distribution's daemon,
// which would be online. Tests' tors (this one's and other suites') name
// their own torrc and defaults.
inline std::vector<std::string> system_tors() {
  std::vector<std::string> out;
  for (pid_t pid : tor_processes()) {
    const std::string cmd = process_command_line(pid);
    if (cmd.empty()) continue;
    if (cmd.find("/etc/tor") != std::string::npos || cmd.find("/usr/share/tor") != std::string::npos ||
        cmd.find(" -f ") == std::string::npos || cmd.find("--defaults-torrc") == std::string::npos)
      out.push_back(std::to_string(pid) + ": " + cmd);
  }
  return out;
}

// The tors whose command line names `dir`.
inline std::vector<pid_t> tors_under(const std::string& dir) {
  std::vector<pid_t> out;
  for (pid_t pid : tor_processes()) {
    if (process_command_line(pid).find(dir) != std::string::npos) out.push_back(pid);
  }
  return out;
}

inline bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Runs tor, network off, with an onion service in `service_dir` (whose key
// tor makes when none is there) until it has written the hostname; gives it,
// or none with tor's last lines in `why`.
inline std::optional<std::string> tor_hostname_for(const std::string& work_dir, const std::string& service_dir,
                                                   std::string& why) {
  tor::TorPaths paths = tor::TorPaths::under(work_dir);
  paths.service = service_dir;
  std::ostringstream rc;
  rc << "DataDirectory " << paths.state << "\nSocksPort 0\nDisableNetwork 1\nLog notice stdout\n"
     << "HiddenServiceDir " << service_dir << "\nHiddenServicePort 80 127.0.0.1:9\n";
  std::filesystem::create_directories(work_dir);
  std::filesystem::permissions(work_dir, std::filesystem::perms::owner_all);
  if (Status s = tor::write_torrc(paths, rc.str()); !s) {
    why = s.error().one_line();
    return std::nullopt;
  }
  auto tor = tor::TorProcess::spawn("tor", paths);
  if (!tor) {
    why = tor.error().one_line();
    return std::nullopt;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    auto name = tor::read_hostname(paths);
    if (name && *name) return **name;
    if ((*tor)->ended()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  why = (*tor)->last_lines();
  return std::nullopt;
}

}  // namespace kavro::test

// In a test body: ends the test when no tor can be run (failing on CI), and
// fails it when the system's tor daemon runs.
#define KAVRO_REQUIRE_TOR()                                                                   \
  do {                                                                                        \
    if (!::kavro::test::tor_on_path()) {                                                      \
      if (::kavro::test::on_ci()) FAIL() << "tor is not installed";                           \
      GTEST_SKIP() << "tor is not installed";                                                 \
    }                                                                                         \
    const auto system_tors = ::kavro::test::system_tors();                                    \
    ASSERT_TRUE(system_tors.empty()) << "a tor with the system's configuration runs: "       \
                                     << system_tors.front();                                  \
  } while (0)
