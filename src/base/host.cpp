/*
 * Reads facts about the machine from /proc and from the stat calls. A failed read or call comes
 * back as an empty optional, so callers learn that it failed but not the errno. The shared
 * instance has no fields and is built on first use.
 */
#include "base/host.h"

#include <sys/stat.h>
#include <sys/statfs.h>

#include <fstream>
#include <sstream>
#include <string_view>

namespace kavro {

namespace {

std::optional<std::string> read_whole(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  // Files under /proc report a size of 0, so the text is read until it ends and not by size.
  ss << in.rdbuf();
  // An empty file sets the fail bit on ss, not on in, and so gives an empty string instead of
  // none.
  if (in.bad()) return std::nullopt;
  return ss.str();
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::optional<std::string> Host::boot_id() {
  auto text = read_whole("/proc/sys/kernel/random/boot_id");
  if (!text) return std::nullopt;
  std::string_view t = *text;
  while (!t.empty() && is_space(t.front())) t.remove_prefix(1);
  while (!t.empty() && is_space(t.back())) t.remove_suffix(1);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> Host::mountinfo() { return read_whole("/proc/self/mountinfo"); }

std::optional<uint64_t> Host::fs_type(const std::string& path) {
  struct statfs s;
  if (statfs(path.c_str(), &s) != 0) return std::nullopt;
  return static_cast<uint64_t>(s.f_type);
}

std::optional<FileBlocks> Host::file_blocks(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileBlocks{static_cast<uint64_t>(st.st_blksize), static_cast<uint64_t>(st.st_size)};
}

Host& system_host() {
  static Host host;
  return host;
}

}  // namespace kavro
