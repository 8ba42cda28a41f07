// The Directory every index uses: it wraps another directory, records every
// file the index creates in ".managed.json" (before the file exists), ends
// every file made by open_write with a footer and cuts the footer off every
// file it opens for reading, and deletes the recorded files that nothing
// living names any more (garbage collection).
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "skarvel/src/directory/directory.h"

namespace skarvel {

// The file names a collection keeps: the caller's living set (every file
// that a segment meta still held names, and "meta.json").
using FilesToKeep = std::function<std::unordered_set<std::string>()>;

struct CollectionReport {
  std::vector<std::string> deleted;      // deleted, or found already gone
  std::vector<std::string> not_deleted;  // their deletion failed; still managed
};

// Paths that begin with "." are not managed (".managed.json", the lock
// files, the ".tmp" files of atomic writes); every other path is, including
// one that is not UTF-8.
bool is_managed_path(std::string_view path);

class ManagedDirectory final : public Directory {
 public:
  static constexpr std::string_view kManagedFile = ".managed.json";

  // Loads ".managed.json" from `directory` (none: an empty set). Errors:
  // DataCorruption naming ".managed.json" when it is not a JSON array of
  // strings; OpenReadError or IncompatibleIndex from the read.
  static Result<ManagedDirectory> wrap(std::unique_ptr<Directory> directory);

  std::unique_ptr<Directory> clone_box() const override;
  std::string debug() const override;
  Result<std::shared_ptr<const FileHandle>> get_file_handle(std::string_view path) const override;
  // The body: the footer is checked (format versions 4 to 7) and cut off.
  Result<FileSlice> open_read(std::string_view path) const override;
  // The path stays managed: the next collection drops it as gone.
  std::optional<DeleteError> delete_file(std::string_view path) const override;
  Result<bool> exists(std::string_view path) const override;
  // Registers the path, then creates the file; its writer appends the
  // footer on terminate.
  Result<BufferedFileWriter> open_write(std::string_view path) const override;
  Result<std::vector<uint8_t>> atomic_read(std::string_view path) const override;
  Result<void> atomic_write(std::string_view path, std::span<const uint8_t> bytes) const override;
  Result<void> sync_directory() const override;
  Result<std::unique_ptr<LockGuard>> acquire_lock(const LockSpec& spec) const override;
  WatchRegistration watch(MetaChangeCallback callback) const override;

  // Adds the managed ones among `paths` to the set; when that adds any, one
  // save of ".managed.json" followed by a directory sync, so the list that
  // names a file is durable before the file is made. When the save or the
  // sync fails, the paths this call added leave the set again, so a retry
  // saves once more. Errors: IoError (a path that is not UTF-8 is
  // InvalidData and is not added).
  Result<void> register_managed_files(std::span<const std::string> paths) const;
  Result<void> register_managed_file(std::string_view path) const;

  // Deletes every managed file outside `files_to_keep()`. The living set is
  // computed and the candidates listed under the set's read lock and then
  // the meta lock (so no reader is between loading "meta.json" and opening
  // the files it names); the deletes run outside both.
  Result<CollectionReport> collect_garbage(const FilesToKeep& files_to_keep) const;

  // The managed paths, sorted.
  std::vector<std::string> managed_paths() const;

  struct MetaInformation;

 private:
  ManagedDirectory(std::unique_ptr<Directory> directory, std::shared_ptr<MetaInformation> meta)
      : directory_(std::move(directory)), meta_(std::move(meta)) {}
  std::unique_ptr<Directory> directory_;
  std::shared_ptr<MetaInformation> meta_;
};

}  // namespace skarvel
