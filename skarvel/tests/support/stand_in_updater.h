// For the tests that drive the segment registers themselves, with no updater
// thread: they stand in for it for their scope, holding its part as the
// updater's task loop does around each task.
#pragma once

#include "skarvel/src/indexer/updater_thread.h"

namespace skarvel::test {

using StandInUpdater = ActingUpdater;

}  // namespace skarvel::test
