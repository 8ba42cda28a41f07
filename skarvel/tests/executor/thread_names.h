// The names of this process's threads, as the kernel keeps them.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace skarvel::test {

inline std::vector<std::string> thread_names() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    if (std::getline(in, name)) out.push_back(name);
  }
  return out;
}

// How many threads bear a name that starts with `prefix`.
inline size_t threads_named(const std::string& prefix) {
  size_t n = 0;
  for (const std::string& name : thread_names())
    if (name.rfind(prefix, 0) == 0) ++n;
  return n;
}

}  // namespace skarvel::test
