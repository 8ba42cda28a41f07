// What the storage engine reads of the machine it runs on: the kernel's boot
// id, the mount table and file-system metadata. Tests subclass Host to present
// a reboot, a ZFS mount or an odd mount line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kavro {

struct FileBlocks {
  uint64_t block_size = 0;  // st_blksize
  uint64_t size = 0;        // st_size
};

class Host {
 public:
  virtual ~Host() = default;
  // The trimmed text of /proc/sys/kernel/random/boot_id; none when it can't
  // be read or is empty.
  virtual std::optional<std::string> boot_id();
  // The whole of /proc/self/mountinfo.
  virtual std::optional<std::string> mountinfo();
  // statfs's f_type of the path.
  virtual std::optional<uint64_t> fs_type(const std::string& path);
  // stat of the path, following symbolic links.
  virtual std::optional<FileBlocks> file_blocks(const std::string& path);
};

// The machine itself.
Host& system_host();

}  // namespace kavro
