// Finds data files kept on ZFS in records larger than LMDB's pages, where
// every page write becomes a read-modify-write of a whole record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro {

class Host;

struct ZfsRecordSizeWarning {
  std::string path;
  uint64_t record_size = 0;  // st_blksize, which ZFS reports as the record size
  std::optional<std::string> dataset;

  // The WARN line, with the page size of this machine.
  std::string text() const;
};

// In the order of the paths; none for a path that needs no warning. Never fails.
std::vector<ZfsRecordSizeWarning> zfs_record_size_warnings(const std::vector<std::string>& paths, Host& host);

struct MountinfoMount {
  std::string mount_point;  // unescaped
  std::string fs_type;
  std::string source;       // as written (still escaped)
};

// The mount of a /proc/self/mountinfo line when `path` lies under its mount
// point, component by component.
std::optional<MountinfoMount> parse_mountinfo_line(std::string_view line, std::string_view path);

// Undoes mountinfo's octal escapes (a backslash and three octal digits).
std::string unescape_mountinfo(std::string_view text);

}  // namespace kavro
