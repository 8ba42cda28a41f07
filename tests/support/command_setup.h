// The real binary run as a maintenance command: a config in a test's
// directory, and the command line and environment to run it with.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/paths.h"

namespace kavro::test {

// "relay.toml" in `dir` for a database in `data_dir`, search off and the
// listeners on ports of the system's choosing, so that a relay started here
// never meets another test's. Its path.
inline std::string write_command_config(const std::filesystem::path& dir, const std::string& data_dir,
                                        uint64_t map_size) {
  const std::string path = (dir / "relay.toml").string();
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) {
    ADD_FAILURE() << "couldn't write " << path;
    return path;
  }
  std::fprintf(f,
               "url = \"ws://127.0.0.1/\"\ndata_dir = \"%s\"\nmap_size = %llu\nsearch = false\n"
               "bind = \"127.0.0.1:0\"\nmetrics_bind = \"\"\n",
               data_dir.c_str(), static_cast<unsigned long long>(map_size));
  std::fclose(f);
  return path;
}

// Writes `text` to the file at `path` (made anew); its path.
inline std::string write_text_file(const std::filesystem::path& path, const std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) {
    ADD_FAILURE() << "couldn't write " << path;
    return path.string();
  }
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  return path.string();
}

// An import's standard output from its summary on: log lines come before it there.
inline std::string import_summary_of(const std::string& out) {
  const size_t at = out.find("imported ");
  return at == std::string::npos ? out : out.substr(at);
}

// The binary with that config and `args`, at home and working in `dir`.
inline Command binary_command(const std::string& config, const std::filesystem::path& dir,
                              std::vector<std::string> args) {
  Command c;
  c.argv = {test::relay_binary(), "-c", config};
  for (auto& a : args) c.argv.push_back(std::move(a));
  c.env = {{"HOME", dir.string()}, {"NO_COLOR", "1"}, {"PATH", "/usr/bin:/bin"}};
  c.cwd = dir.string();
  return c;
}

}  // namespace kavro::test
