// The segment updater thread: the one thread of an index writer that changes
// its set of segments (the registers, the merges it plans and ends, the
// commits). A clang capability, so that a function only the updater thread
// may call says SKARVEL_REQUIRES(updater_thread) and a call from code that
// does not hold it fails the clang build. Only the updater's task loop
// (segment_updater.cpp) takes it, around each task it runs; nothing runs,
// holding it is known to the analysis alone.
#pragma once

#include "skarvel-common/thread_annotations.h"

namespace skarvel {

class SKARVEL_CAPABILITY("segment updater thread") UpdaterRole {};

inline UpdaterRole updater_thread;

}  // namespace skarvel
