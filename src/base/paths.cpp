/*
 * Turns paths into absolute or normal form as text, asking the system only for the working
 * directory. A path goes through with_cwd, which puts the working directory before a relative one,
 * then through rebuild, which splits it at the slashes and joins the parts it keeps.
 */
#include "base/paths.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace kavro {

namespace {
std::string current_dir() {
  std::string buf(4096, '\0');
  // ERANGE means the buffer is too small, so it doubles, 4096 to 8192 and on; any other error
  // gives an empty string, which with_cwd takes as unknown.
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return {};
    buf.resize(buf.size() * 2);
  }
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

// The parts are views into `path`, so its text must outlive them. Empty parts are skipped:
// "//a///b/" gives "a" and "b".
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) parts.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

std::string rebuild(std::string_view path, bool keep_dotdot) {
  bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> kept;
  for (auto part : components(path)) {
    if (part == ".") continue;
    if (part == ".." && !keep_dotdot) {
      // With nothing left to remove the ".." just goes: "/../a" becomes "/a".
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '/';
    out += kept[i];
  }
  if (out.empty()) out = ".";
  return out;
}

std::string with_cwd(std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::string(path);
  std::string cwd = current_dir();
  if (cwd.empty()) return std::string(path);
  return path_join(cwd, path);
}
}  // namespace

std::string path_join(std::string_view base, std::string_view part) {
  if (!part.empty() && part.front() == '/') return std::string(part);
  if (base.empty()) return std::string(part);
  std::string out(base);
  if (out.back() != '/') out += '/';
  out += part;
  return out;
}

std::string normalize_path(std::string_view path) { return rebuild(with_cwd(path), false); }

std::string resolve_path(std::string_view base, std::string_view value) {
  return normalize_path(path_join(base, value));
}

std::string absolute_path(std::string_view path) {
  std::string joined = with_cwd(path);
  // with_cwd hands a relative path back unchanged when it has no working directory.
  if (joined.empty() || joined.front() != '/') return {};
  return rebuild(joined, true);
}

// Trailing slashes go first, so "/a/b//" gives "/a", not "/a/b".
std::string parent_path(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

}  // namespace kavro
