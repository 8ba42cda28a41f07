// A Directory over another one (in tests a RamDirectory) that makes chosen
// steps fail and simulates a power loss, for crash tests.
//
// Faults. Three kinds of step are counted, from 1, over all copies of the
// directory and for its whole life:
//   Write   one write into a file made by open_write, as the sink beneath
//           the writer's 8192-byte buffer receives it: a full or flushed
//           buffer, a write of 8192 bytes or more, each part of a footer.
//   Sync    a file's data sync (its writer's terminate), and sync_directory.
//   Rename  atomic_write, which counts once: its temporary file is written,
//           synced and renamed onto the target in one step of the wrapped
//           directory, and a failure at any of them leaves the target as
//           it was.
// fail_nth(kind, n) makes the n-th step of that kind from now fail, once,
// with an IoError carrying an errno (EIO unless given). The counts and the
// faults are a FaultPlan's (<skarvel/fault_plan.h>): the directory's own, or
// one given to it that other directories may share. A failed step
// changes nothing: a failed write writes no byte (a failing write(2)
// transfers none; the bytes it was given are lost to the file), a failed
// terminate leaves the file's data unsynced, a failed atomic_write leaves
// the target as it was, a failed sync_directory makes no entry durable.
//
// Crash model. What went through this directory is durable as a power loss
// on a journalling file system may leave it:
// - A file's data is durable up to its last data sync. The only data sync
//   of a file made by open_write is its writer's terminate (the memory-
//   mapped directory's sink fdatasyncs there; flush does nothing), so such
//   a file's data is durable whole or not at all.
// - atomic_write syncs the new content before its rename, so that content
//   is durable; the rename itself is an entry change.
// - The entry changes (a creation by open_write, atomic_write's rename, a
//   deletion) are durable once a later sync_directory succeeds.
// crash(seed) keeps a subset of the entry changes not yet durable, each
// with one chance in two drawn from the seed (the same seed, the same
// subset), applies them in their order to the durable entries, and leaves
// the wrapped directory holding exactly the result: a file there holds its
// synced data only, so a surviving creation may hold nothing, a target of
// atomic_write holds one whole version (the durable one, or the one a kept
// rename put there, never a mix), and a deleted file may come back with its
// synced data. A file that the wrapped directory held before it was first
// changed through this one counts as durable; lock files are left as they
// are.
//
// The old process dies with the crash: every handle on this directory made
// before it, but the one crash is called on, belongs to that process (the
// copies its index, writers and readers hold, and the writers they opened);
// each of their later calls fails with EIO and changes nothing, and their
// lock files are released at the crash. The handle crash is called on is
// the machine rebooted: its clones are the new process, so a crash test
// reopens with open_index(disk.clone_box()). A crash clears the faults not
// fired yet; the counts go on.
//
// Over a MmapDirectory, drop the old process's readers before reopening:
// its map cache serves a map still in use even of a file rewritten since.
//
// The loop of a crash test: every step of a scenario fails in turn until
// the scenario has no k-th step of the kind.
//   for (uint64_t k = 1;; ++k) {
//     FaultyDirectory disk(std::make_unique<RamDirectory>());
//     ... build an index over disk.clone_box() ...
//     disk.fail_nth(FaultKind::Sync, k);
//     ... run the scenario, which may fail ...
//     const bool fired = disk.fired(FaultKind::Sync) > 0;
//     ASSERT_TRUE(disk.crash(k).ok());
//     ... reopen over disk.clone_box() and check the invariants ...
//     if (!fired) break;
//   }
#pragma once

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <skarvel/fault_plan.h>

#include "skarvel/src/directory/directory.h"

namespace skarvel {

class FaultyDirectory final : public Directory {
 public:
  explicit FaultyDirectory(std::unique_ptr<Directory> inner);
  // Counting and failing the steps of `plan`. REQUIRES: plan not null.
  FaultyDirectory(std::unique_ptr<Directory> inner, std::shared_ptr<FaultPlan> plan);

  // The n-th step of `kind` from now fails with `err`, once; in place of a
  // fault of that kind not fired yet. REQUIRES: n >= 1.
  void fail_nth(FaultKind kind, uint64_t n, int err = EIO);
  // No fault of any kind is left to fire.
  void clear_faults();
  // The steps of `kind` taken (the failed ones too), and the failures injected.
  uint64_t count(FaultKind kind) const;
  uint64_t fired(FaultKind kind) const;

  // The power loss of the model above: the wrapped directory is left as it
  // may be after the reboot, every other handle made before dies, and this
  // one lives on. Errors: those of the wrapped directory while it is
  // rewritten (a RamDirectory has none).
  Result<void> crash(uint64_t seed);

  std::unique_ptr<Directory> clone_box() const override;
  std::string debug() const override;
  Result<std::shared_ptr<const FileHandle>> get_file_handle(std::string_view path) const override;
  Result<FileSlice> open_read(std::string_view path) const override;
  std::optional<DeleteError> delete_file(std::string_view path) const override;
  Result<bool> exists(std::string_view path) const override;
  Result<BufferedFileWriter> open_write(std::string_view path) const override;
  Result<std::vector<uint8_t>> atomic_read(std::string_view path) const override;
  Result<void> atomic_write(std::string_view path, std::span<const uint8_t> bytes) const override;
  Result<void> sync_directory() const override;
  Result<std::unique_ptr<LockGuard>> acquire_lock(const LockSpec& spec) const override;
  WatchRegistration watch(MetaChangeCallback callback) const override;

  struct State;
  // The step's injected failure, if it is the one that fails.
  static std::optional<IoError> take_step(FaultPlan& plan, FaultKind kind);

 private:
  FaultyDirectory(std::shared_ptr<State> state, uint64_t process) : state_(std::move(state)), process_(process) {}
  std::shared_ptr<State> state_;
  // The process this handle belongs to; it is alive while no crash came after it.
  uint64_t process_;
};

}  // namespace skarvel
