// The segment updater thread: the one thread of an index writer that changes
// its set of segments (the registers, the merges it plans and ends, the
// commits). A clang capability, so that a function only the updater thread
// may call says SKARVEL_REQUIRES(updater_thread) and a call from code that
// does not hold it fails the clang build. Nothing runs: holding it is known
// to the analysis alone.
#pragma once

#include "skarvel-common/thread_annotations.h"

namespace skarvel {

class SKARVEL_CAPABILITY("segment updater thread") UpdaterRole {};

inline UpdaterRole updater_thread;

// Holds the updater thread's part for its scope. Taken by the updater's task
// loop around each task it runs (segment_updater.cpp), and by the tests that
// drive the registers with no updater thread (tests/support/stand_in_updater.h).
class SKARVEL_SCOPED_CAPABILITY ActingUpdater {
 public:
  ActingUpdater() SKARVEL_ACQUIRE(updater_thread) {}
  ~ActingUpdater() SKARVEL_RELEASE() {}
  ActingUpdater(const ActingUpdater&) = delete;
  ActingUpdater& operator=(const ActingUpdater&) = delete;
};

}  // namespace skarvel
