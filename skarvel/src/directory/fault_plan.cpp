/*
 * Counts steps per fault kind and makes a chosen one fail with a given errno. A caller asks
 * take_step at each step and gets an error code only when that step is the armed one. A single
 * mutex covers all kinds, so threads can share a plan.
 */
#include <skarvel/fault_plan.h>

#include <array>

#include "skarvel-common/error.h"
#include "skarvel-common/thread_annotations.h"

namespace skarvel {

struct FaultPlan::State {
  struct Step {
    uint64_t count = 0;    // steps taken
    uint64_t fire_at = 0;  // the step that fails, 0 for none
    int err = EIO;
    uint64_t fired = 0;
  };
  mutable Mutex mu;
  std::array<Step, 3> steps SKARVEL_GUARDED_BY(mu);
};

FaultPlan::FaultPlan() : state_(std::make_unique<State>()) {}
FaultPlan::~FaultPlan() = default;

void FaultPlan::fail_nth(FaultKind kind, uint64_t n, int err) {
  SKARVEL_CHECK(n >= 1, "fail_nth counts steps from 1");
  MutexLock lock(state_->mu);
  State::Step& s = state_->steps[static_cast<size_t>(kind)];
  // Relative to the steps already taken: after 5 steps, n = 2 fails the seventh. A new call
  // replaces the kind's pending failure.
  s.fire_at = s.count + n;
  s.err = err;
}

void FaultPlan::clear_faults() {
  MutexLock lock(state_->mu);
  for (State::Step& s : state_->steps) s.fire_at = 0;
}

uint64_t FaultPlan::count(FaultKind kind) const {
  MutexLock lock(state_->mu);
  return state_->steps[static_cast<size_t>(kind)].count;
}

uint64_t FaultPlan::fired(FaultKind kind) const {
  MutexLock lock(state_->mu);
  return state_->steps[static_cast<size_t>(kind)].fired;
}

std::optional<int> FaultPlan::take_step(FaultKind kind) {
  MutexLock lock(state_->mu);
  State::Step& s = state_->steps[static_cast<size_t>(kind)];
  // The count is incremented first, so a fire_at of 0 matches no step.
  if (++s.count != s.fire_at) return std::nullopt;
  s.fire_at = 0;
  ++s.fired;
  return s.err;
}

}  // namespace skarvel
