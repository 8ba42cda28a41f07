// Whole files as bytes and their mode bits, for tests of files the relay
// writes itself.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>
#include <string>

#include <gtest/gtest.h>

namespace kavro::test {

// Read through the stream's buffer in bulk, not a character at a time: the
// tests read files of tens of MiB, which took seconds each unoptimised.
inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return std::move(bytes).str();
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
