// Faults for the crash tests of the engine's users: an index opened or
// created with a plan (Index::open_at, IndexBuilder::create_at) reaches its
// files through a directory that makes the steps the plan names fail, once
// each, with an I/O error. Every copy of that index, and every writer and
// reader made from it, goes through the same directory, which keeps a copy
// of every byte written through it in memory: for tests only.
//
//   auto faults = std::make_shared<FaultPlan>();
//   Result<Index> index = Index::open_at(path, faults);
//   faults->fail_nth(FaultKind::Sync, 3);  // the third sync from now fails
//   ... index, commit ...
//   bool hit = faults->fired(FaultKind::Sync) > 0;
#pragma once

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>

namespace skarvel {

// The steps counted, from 1, over the plan's whole life and every
// directory it was given to:
//   Write   one write into a new file of the index, as the sink beneath the
//           writer's 8192-byte buffer receives it;
//   Sync    a file's data sync, and a sync of the directory;
//   Rename  an atomic replacement of a file (meta.json), as one step.
// A failed step changes nothing on disk.
enum class FaultKind : uint8_t { Write, Sync, Rename };

// Shared by the test and the directories it was given to; any thread.
class FaultPlan {
 public:
  FaultPlan();
  ~FaultPlan();
  FaultPlan(const FaultPlan&) = delete;
  FaultPlan& operator=(const FaultPlan&) = delete;

  // The n-th step of `kind` from now fails with the errno `err`, once; in
  // place of a fault of that kind not fired yet. REQUIRES: n >= 1.
  void fail_nth(FaultKind kind, uint64_t n, int err = EIO);
  // No fault of any kind is left to fire.
  void clear_faults();
  // The steps of `kind` taken (the failed ones too), and the failures injected.
  uint64_t count(FaultKind kind) const;
  uint64_t fired(FaultKind kind) const;

 private:
  // The directory that takes the steps.
  friend class FaultyDirectory;
  // Counts one step of `kind`: its errno when it is the one that fails.
  std::optional<int> take_step(FaultKind kind);

  struct State;
  const std::unique_ptr<State> state_;
};

}  // namespace skarvel
