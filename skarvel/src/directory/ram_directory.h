// A Directory whose files live in memory, for tests. Copies made with
// clone_box share the files, and every call may come from any thread.
//
// Every call behaves as MmapDirectory's does: open_write creates
// exclusively (FileAlreadyExists), reading or deleting a missing file is
// FileDoesNotExist, atomic_write replaces the whole file in one step, a
// deleted or replaced file stays readable through the handles already made
// on it, and lock files conflict within the process as flock does there (a
// non-blocking lock held elsewhere is LockBusy, a blocking one waits) and
// are left behind. A file being written shows what the memory-mapped
// directory's sink shows: every byte handed to the sink so far, that is
// what the writer's 8192-byte buffer gave up when it filled, on flush, on
// terminate or when the writer was dropped.
//
// Where it differs, nothing that uses the interface can tell:
// - Readers of a file share one copy of its bytes, as the memory-mapped
//   directory's readers share one map. That copy serves a later open only
//   while the file still holds exactly those bytes; the memory-mapped
//   directory serves its cached map even of a file replaced since. A crash
//   test reboots onto the same RamDirectory, and a stale copy would show
//   the new process bytes that the crash took away.
// - sync_directory does nothing: memory is never durable. FaultyDirectory
//   models durability on top of it.
// - Errors name the relative path: there is no root.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "skarvel/src/directory/directory.h"

namespace skarvel {

class RamDirectory final : public Directory {
 public:
  // An empty directory.
  RamDirectory();

  // The path of every file, lock files included, sorted.
  std::vector<std::string> paths() const;

  std::unique_ptr<Directory> clone_box() const override;
  std::string debug() const override;
  Result<std::shared_ptr<const FileHandle>> get_file_handle(std::string_view path) const override;
  std::optional<DeleteError> delete_file(std::string_view path) const override;
  Result<bool> exists(std::string_view path) const override;
  Result<BufferedFileWriter> open_write(std::string_view path) const override;
  Result<std::vector<uint8_t>> atomic_read(std::string_view path) const override;
  Result<void> atomic_write(std::string_view path, std::span<const uint8_t> bytes) const override;
  Result<void> sync_directory() const override;
  // Creates the lock file when it is missing; two guards of one lock
  // conflict whichever handle took them.
  Result<std::unique_ptr<LockGuard>> acquire_lock(const LockSpec& spec) const override;
  // As MmapDirectory's: a thread polls "meta.json" every 500 ms and calls
  // the callbacks when the checksum of its lines changes.
  WatchRegistration watch(MetaChangeCallback callback) const override;

  struct Inner;

 private:
  explicit RamDirectory(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

}  // namespace skarvel
