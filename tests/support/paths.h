// Where the source tree and the programs a test runs are, found at run time
// from the running executable's own folder. The build passes only paths
// relative to that folder (KAVRO_SOURCE_REL, KAVRO_BINARY_REL and the
// programs a target names): an absolute path in a compile line would give
// each clone of the tree objects of its own in the compiler cache.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace kavro::test {

// `rel`, relative to the folder of the running executable, made absolute.
inline std::string beside_executable(std::string_view rel) {
  static const std::filesystem::path dir = [] {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
      std::fprintf(stderr, "couldn't read /proc/self/exe: %s\n", ec.message().c_str());
      std::abort();
    }
    return exe.parent_path();
  }();
  return (dir / rel).lexically_normal().string();
}

// The root of the source tree, without a trailing slash.
inline const std::string& source_dir() {
  static const std::string dir = [] {
    std::string d = beside_executable(KAVRO_SOURCE_REL);
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    return d;
  }();
  return dir;
}

// The kavro-relay binary of this build.
inline const std::string& relay_binary() {
  static const std::string path = beside_executable(KAVRO_BINARY_REL);
  return path;
}

}  // namespace kavro::test
