// The relay as scripts/run.sh starts it, for the end-to-end tests that drive
// it with real clients: run.sh's config (its fixed loopback ports, the data
// beside the config) in a scratch directory, with a test's own settings after it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/paths.h"
#include "support/process.h"

namespace kavro::test {

// run.sh's ports; ctest runs the tests that use them one at a time (RESOURCE_LOCK).
inline constexpr uint16_t kRunShPort = 13131;
inline constexpr uint16_t kRunShMetricsPort = 13133;

// Writes run.sh's config, with `extra` after it, to data/kavro-relay.toml in
// `dir` and starts serve on it there.
inline Child start_run_sh_relay(const TempDir& dir, const std::string& extra) {
  dir.write("data/kavro-relay.toml",
            "url = \"ws://127.0.0.1:13131/\"\nbind = \"127.0.0.1:13131\"\nmetrics_bind = \"127.0.0.1:13133\"\n"
            "data_dir = \".\"\n" +
                extra);
  Command c;
  c.argv = {relay_binary(), "-c", "data/kavro-relay.toml", "serve"};
  c.env = {{"NO_COLOR", "1"}, {"HOME", dir.path()}, {"PATH", "/usr/local/bin:/usr/bin:/bin"}};
  c.cwd = dir.path();
  return Child::start(c);
}

// The whole lines of a script's output.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

}  // namespace kavro::test
