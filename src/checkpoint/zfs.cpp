/*
 * Asks the Host about each path in turn, first its filesystem type, then its block size and
 * length, and builds a warning where the blocks are bigger than a memory page. Only then does it
 * go through the mount table for the dataset, taking the deepest mount that holds the resolved
 * path. A path whose type or blocks can't be had is passed over, while a failed dataset lookup
 * still gives a warning, whose text() prints a placeholder for the name.
 */
#include "checkpoint/zfs.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/host.h"

namespace kavro {

namespace {

constexpr uint64_t kZfsMagic = 0x2FC12FC1;

uint64_t page_size() {
  long p = sysconf(_SC_PAGESIZE);
  return p > 0 ? static_cast<uint64_t>(p) : 4096;
}

// The field at `index` of text split at single spaces; none past the end.
std::optional<std::string_view> field_at(std::string_view text, size_t index) {
  for (size_t i = 0;; ++i) {
    size_t sp = text.find(' ');
    if (i == index) return text.substr(0, sp);
    if (sp == std::string_view::npos) return std::nullopt;
    text.remove_prefix(sp + 1);
  }
}

// Compares whole components: "/data" holds "/data" and "/data/x" but not "/database", where the
// character after the prefix is 'b'. The root is handled apart, since it already ends in the slash
// looked for.
bool under_mount_point(std::string_view path, std::string_view mount_point) {
  if (mount_point.empty()) return false;
  if (mount_point == "/") return !path.empty() && path.front() == '/';
  if (path.substr(0, mount_point.size()) != mount_point) return false;
  return path.size() == mount_point.size() || path[mount_point.size()] == '/';
}

size_t components(std::string_view path) {
  size_t n = 0;
  bool in = false;
  for (char c : path) {
    if (c == '/') in = false;
    else if (!in) {
      in = true;
      ++n;
    }
  }
  return n;
}

std::optional<std::string> dataset_of(const std::string& path, Host& host) {
  std::error_code ec;
  // Mount points are matched as text, so symlinks and relative parts have to be resolved first.
  std::string canonical = std::filesystem::canonical(path, ec).string();
  if (ec) return std::nullopt;
  auto info = host.mountinfo();
  if (!info) return std::nullopt;
  std::optional<MountinfoMount> best;
  size_t best_depth = 0;
  std::string_view rest = *info;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    auto m = parse_mountinfo_line(line, canonical);
    if (!m) continue;
    // For a file in /var/lib/db, a mount on /var/lib (2 components) beats one on / (0).
    size_t depth = components(m->mount_point);
    // A later line wins a tie: it is mounted over the earlier one.
    if (!best || depth >= best_depth) {
      best_depth = depth;
      best = std::move(m);
    }
  }
  // The type is checked after the search, not during it, so a filesystem of another type mounted
  // inside a dataset isn't taken for that dataset.
  if (!best || best->fs_type != "zfs") return std::nullopt;
  return unescape_mountinfo(best->source);
}

}  // namespace

std::string ZfsRecordSizeWarning::text() const {
  uint64_t page_k = page_size() / 1024;
  return fmt::format(
      "{} is kept in {}K records on ZFS, and LMDB writes {}K pages, so ZFS reads a record from disk before writing "
      "each page, which makes writing many times slower. To fix it, run `zfs set recordsize={}K {}` where ZFS is "
      "managed (on the host, for a container), then, with the relay stopped, `kavro-relay compact`, which writes "
      "the database's files anew",
      path, record_size / 1024, page_k, page_k, dataset ? *dataset : std::string("<the dataset>"));
}

std::vector<ZfsRecordSizeWarning> zfs_record_size_warnings(const std::vector<std::string>& paths, Host& host) {
  const uint64_t page = page_size();
  std::vector<ZfsRecordSizeWarning> out;
  for (const auto& path : paths) {
    auto type = host.fs_type(path);
    if (!type || *type != kZfsMagic) continue;
    auto blocks = host.file_blocks(path);
    if (!blocks) continue;
    // With 4096-byte pages, a 1 GiB file in 131072-byte blocks is reported, but one in 4096-byte
    // blocks isn't.
    uint64_t b = blocks->block_size;
    // A file smaller than one record is not written in whole records yet.
    if (b == 0 || b >= blocks->size || b <= page) continue;
    out.push_back(ZfsRecordSizeWarning{path, b, dataset_of(path, host)});
  }
  return out;
}

std::optional<MountinfoMount> parse_mountinfo_line(std::string_view line, std::string_view path) {
  // The optional fields before this separator vary in number, so the type and source are counted
  // from after it.
  size_t sep = line.find(" - ");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view before = line.substr(0, sep);
  std::string_view after = line.substr(sep + 3);
  auto mount_point = field_at(before, 4);
  auto fs_type = field_at(after, 0);
  if (!mount_point || !fs_type) return std::nullopt;
  MountinfoMount m{unescape_mountinfo(*mount_point), std::string(*fs_type),
                   std::string(field_at(after, 1).value_or(std::string_view{}))};
  if (!under_mount_point(path, m.mount_point)) return std::nullopt;
  return m;
}

std::string unescape_mountinfo(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  for (size_t i = 0; i < text.size(); ++i) {
    // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space. A backslash without three octal digits after
    // it is kept as it is.
    if (text[i] == '\\' && i + 3 < text.size() && octal(text[i + 1]) && octal(text[i + 2]) && octal(text[i + 3])) {
      out.push_back(static_cast<char>(((text[i + 1] - '0') << 6) | ((text[i + 2] - '0') << 3) | (text[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace kavro
