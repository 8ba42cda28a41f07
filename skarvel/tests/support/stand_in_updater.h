// For the tests that drive the segment registers themselves, with no updater
// thread: they stand in for it for their scope, as the updater's task loop
// does around each task.
#pragma once

#include "skarvel-common/thread_annotations.h"
#include "skarvel/src/indexer/updater_thread.h"

namespace skarvel::test {

class SKARVEL_SCOPED_CAPABILITY StandInUpdater {
 public:
  StandInUpdater() SKARVEL_ACQUIRE(updater_thread) {}
  ~StandInUpdater() SKARVEL_RELEASE() {}
  StandInUpdater(const StandInUpdater&) = delete;
  StandInUpdater& operator=(const StandInUpdater&) = delete;
};

}  // namespace skarvel::test
