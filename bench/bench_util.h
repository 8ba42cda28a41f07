// Small helpers shared by the benchmarks.
#pragma once

#include <sched.h>
#include <unistd.h>

#include <sys/types.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kavro::bench {

// A fresh directory under /tmp, removed with everything in it at exit.
inline std::string scratch_dir_removed_at_exit() {
  static std::vector<std::string> dirs;
  std::string dir = "/tmp/kavro-bench-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) std::abort();
  if (dirs.empty())
    std::atexit([] {
      for (const std::string& d : dirs) {
        std::error_code ec;
        std::filesystem::remove_all(d, ec);
      }
    });
  dirs.push_back(dir);
  return dir;
}

// The process's resident set, from /proc/self/statm; 0 when it can't be read.
inline size_t resident_bytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// The process's anonymous memory (RssAnon): its resident set without the
// mapped files' pages; 0 when it can't be read.
inline uint64_t anon_bytes() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("RssAnon:", 0) == 0) return 1024 * std::strtoull(line.c_str() + 8, nullptr, 10);
  return 0;
}

// The processors this process may run on now, ascending; {0} when the
// kernel doesn't say.
inline std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> out;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return {0};
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) out.push_back(c);
  return out;
}

// Starts a new peak: "5" into clear_refs resets VmHWM to the current
// resident set. False where the kernel refuses.
inline bool reset_peak_rss() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
  f.flush();
  return static_cast<bool>(f);
}

// VmHWM, the peak resident set since the start or the last reset.
inline size_t peak_rss() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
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

// The CPU time a process has used, its threads' user and system time; NaN
// when /proc doesn't say.
inline double process_cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return NAN;
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return NAN;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields 3 to 13, then utime (14) and stime (15).
  for (int i = 3; i <= 13; ++i) rest >> field;
  rest >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace kavro::bench
