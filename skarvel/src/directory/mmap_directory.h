// A Directory over one directory of the local file system, read through
// memory maps. Copies share one map cache: a file mapped once is served from
// that map while any handle on it lives, and unmapped with the last one.
// Every descriptor it opens is close-on-exec, so a child process never
// inherits (and keeps holding) a lock file or an index file.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "skarvel/src/directory/directory.h"

namespace skarvel {

class MmapDirectory final : public Directory {
 public:
  // Errors: OpenDirectoryError (DoesNotExist, IoError, NotADirectory).
  // Starts no thread and creates nothing.
  static Result<MmapDirectory> open(std::string_view directory_path);

  // The canonical absolute root.
  const std::string& root() const;

  std::unique_ptr<Directory> clone_box() const override;
  std::string debug() const override;
  Result<std::shared_ptr<const FileHandle>> get_file_handle(std::string_view path) const override;
  std::optional<DeleteError> delete_file(std::string_view path) const override;
  Result<bool> exists(std::string_view path) const override;
  Result<BufferedFileWriter> open_write(std::string_view path) const override;
  Result<std::vector<uint8_t>> atomic_read(std::string_view path) const override;
  // A ".tmp" file with 6 random letters and digits beside the target, 0600,
  // written, fdatasynced, closed and renamed onto the target. A failure
  // removes the temporary file and leaves the target as it was. The rename
  // is not synced: callers that need it durable call sync_directory.
  Result<void> atomic_write(std::string_view path, std::span<const uint8_t> bytes) const override;
  Result<void> sync_directory() const override;
  // flock on a fresh open of the lock file, so two guards conflict within
  // one process too. A non-blocking attempt that fails for any reason is
  // LockBusy.
  Result<std::unique_ptr<LockGuard>> acquire_lock(const LockSpec& spec) const override;
  // The first call starts the watcher thread, which polls root/"meta.json"
  // every 500 ms and calls the callbacks when the checksum of its lines
  // changes; it ends within one interval of the last copy's drop.
  WatchRegistration watch(MetaChangeCallback callback) const override;

  struct Inner;

 private:
  explicit MmapDirectory(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::string full_path(std::string_view path) const;
  std::shared_ptr<Inner> inner_;
};

}  // namespace skarvel
