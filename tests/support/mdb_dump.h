// Every table of an LMDB environment as lmdb-utils' mdb_dump shows it: two
// environments whose dumps are equal hold the same tables, flags and entries.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

namespace kavro::test {

inline constexpr const char* kMdbDump = "/usr/bin/mdb_dump";

inline bool have_mdb_dump() { return std::filesystem::exists(kMdbDump); }

// Skips the test without mdb_dump; under CI=true its absence fails it.
#define KAVRO_REQUIRE_MDB_DUMP()                                          \
  do {                                                                    \
    if (!::kavro::test::have_mdb_dump()) {                                \
      if (std::getenv("CI")) FAIL() << "mdb_dump (lmdb-utils) is missing"; \
      GTEST_SKIP() << "mdb_dump (lmdb-utils) is missing";                 \
    }                                                                     \
  } while (0)

// The dump of the environment in `dir`, without the lines that describe the
// environment (map size, readers, address) rather than its content.
inline std::string dump_environment(const std::filesystem::path& dir) {
  const std::string cmd = std::string(kMdbDump) + " -a '" + dir.string() + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << cmd << ": " << out.substr(0, 500);
  std::istringstream lines(out);
  std::string kept, line;
  while (std::getline(lines, line))
    if (line.rfind("mapsize=", 0) != 0 && line.rfind("maxreaders=", 0) != 0 && line.rfind("mapaddr=", 0) != 0)
      kept += line + "\n";
  return kept;
}

}  // namespace kavro::test
