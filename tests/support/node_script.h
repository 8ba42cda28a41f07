// Runs a reference script of e2e/ with node, for tests that check against what
// nostr-tools computes. Without node or e2e/node_modules such a test is skipped,
// except under CI=true, where it fails: CI is meant to have both.
#pragma once

#include <string>

namespace kavro::test {

struct ScriptRun {
  std::string unavailable;  // why the script could not run; empty when it ran
  std::string out;          // its whole standard output
  int status = -1;          // as pclose gives it: 0 when the script ended well
};

// Runs `node <script_and_args>` in e2e/; `needs` is the npm package it imports.
ScriptRun run_e2e_script(const std::string& script_and_args, const std::string& needs = "nostr-tools");

// Runs a shell command line and collects its standard output.
ScriptRun run_command(const std::string& command);

// Whether the tests run under CI (CI=true).
bool on_ci();

}  // namespace kavro::test

// In a test body: ends the test when `run` could not run its script, failing it on
// CI and skipping it elsewhere.
#define KAVRO_REQUIRE_SCRIPT_RAN(run)                                \
  do {                                                               \
    if (!(run).unavailable.empty()) {                                \
      if (::kavro::test::on_ci()) FAIL() << (run).unavailable;       \
      GTEST_SKIP() << (run).unavailable;                             \
    }                                                                \
  } while (0)
