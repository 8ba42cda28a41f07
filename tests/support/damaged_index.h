// Damage done to a search index's files under a reader that has them open,
// for tests of what a search or a count makes of an index it can't read.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace kavro::test {

// Overwrites every fast-field file in `dir` in place, all but its last 8
// bytes: columns opened from then on fail to read.
inline void damage_fast_fields(const std::filesystem::path& dir) {
  size_t damaged = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".fast" || entry.file_size() <= 8) continue;
    std::FILE* file = std::fopen(entry.path().c_str(), "r+b");
    ASSERT_NE(file, nullptr) << entry.path();
    const std::string junk(entry.file_size() - 8, '\xee');
    EXPECT_EQ(std::fwrite(junk.data(), 1, junk.size(), file), junk.size());
    std::fclose(file);
    ++damaged;
  }
  EXPECT_GT(damaged, 0u) << "no fast-field file in " << dir;
}

}  // namespace kavro::test
