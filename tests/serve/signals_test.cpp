// The shutdown watcher, in a child process of its own: SIGTERM or SIGINT
// gives one "shutting down" and cancels the token, and the signals that come
// after it, a second Ctrl-C among them, neither kill the process nor log again.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/cancel.h"
#include "log/log.h"
#include "runtime/asio.h"
#include "serve/signals.h"
#include "support/crash_child.h"
#include "support/process.h"

namespace kavro {
namespace {

using namespace std::chrono_literals;

constexpr const char* kChildEnv = "KAVRO_SIGNALS_CHILD";

// Whether this process catches both signals (SigCgt of /proc/self/status).
bool catches_both() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("SigCgt:", 0) != 0) continue;
    const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    return (mask >> (SIGTERM - 1) & 1) && (mask >> (SIGINT - 1) & 1);
  }
  return false;
}

void say(const char* line) { test::child_write_all(STDOUT_FILENO, line); }

// The child: runs the watcher, says "ready" once both handlers are in, says
// "cancelled" once the token is, then lives on until the parent's go-ahead
// file appears.
KAVRO_CHILD_TEST(SignalsChild, Watch, kChildEnv) {
  const std::string go = std::getenv(kChildEnv);
  if (!log::setup("info", false).ok()) test::child_fail("child", "log setup");
  auto rt = Runtime::build();
  if (!rt.ok()) test::child_fail("child", "runtime");
  CancelToken shutdown;
  asio::co_spawn(io_context(**rt), shutdown_signal(shutdown), asio::detached);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!catches_both()) {
    if (std::chrono::steady_clock::now() > deadline) test::child_fail("child", "the handlers never came");
    std::this_thread::sleep_for(1ms);
  }
  say("ready\n");
  while (!shutdown.is_cancelled()) {
    if (std::chrono::steady_clock::now() > deadline) test::child_fail("child", "never cancelled");
    std::this_thread::sleep_for(1ms);
  }
  say("cancelled\n");
  while (!std::filesystem::exists(go)) {
    if (std::chrono::steady_clock::now() > deadline) test::child_fail("child", "no go-ahead");
    std::this_thread::sleep_for(1ms);
  }
  (*rt)->shutdown();
  say("done\n");
  std::_Exit(0);
}

int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(ShutdownSignal, EitherSignalLogsShuttingDownOnceAndLaterSignalsChangeNothing) {
  struct Case {
    const char* name;
    int first;
    std::vector<int> later;
  };
  const std::vector<Case> cases = {
      {"SIGTERM, then Ctrl-C twice", SIGTERM, {SIGINT, SIGINT}},
      {"Ctrl-C, then a second Ctrl-C and SIGTERM", SIGINT, {SIGINT, SIGTERM}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string go = dir.path() + "/go";
    test::Command cmd;
    cmd.argv = {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=SignalsChild.Watch"};
    cmd.env = {{kChildEnv, go}, {"NO_COLOR", "1"}};
    test::Child child = test::Child::start(cmd);
    ASSERT_TRUE(child.wait_for_out("ready\n")) << child.err_so_far();
    child.kill(c.first);
    ASSERT_TRUE(child.wait_for_out("cancelled\n")) << child.out_so_far() << child.err_so_far();
    for (int sig : c.later) child.kill(sig);
    // Time for the later signals to land: with the default action back, the
    // first of them would end the child here.
    std::this_thread::sleep_for(300ms);
    std::ofstream(go).put('\n');
    const test::Outcome out = child.wait();
    EXPECT_EQ(out.status, 0) << out.out << out.err;
    EXPECT_EQ(count_of(out.out, "shutting down"), 1) << out.out;
    EXPECT_NE(out.out.find("done\n"), std::string::npos) << out.out;
  }
}

}  // namespace
}  // namespace kavro
