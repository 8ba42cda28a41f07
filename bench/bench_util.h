// Small helpers shared by the benchmarks.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

namespace kavro::bench {

// The process's resident set, from /proc/self/statm; 0 when it can't be read.
inline size_t resident_bytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// /proc/self/io covers every thread of the process, the finished ones too
// (the records writer, checkpoints, the filter save).
struct IoCounters {
  uint64_t wchar = 0, write_bytes = 0;
  bool write_bytes_known = false;
};

inline IoCounters read_io() {
  IoCounters io;
  if (FILE* f = std::fopen("/proc/self/io", "r")) {
    char name[64];
    unsigned long long v;
    while (std::fscanf(f, "%63s %llu", name, &v) == 2) {
      if (std::string_view(name) == "wchar:") io.wchar = v;
      if (std::string_view(name) == "write_bytes:") {
        io.write_bytes = v;
        io.write_bytes_known = true;
      }
    }
    std::fclose(f);
  }
  return io;
}

}  // namespace kavro::bench
