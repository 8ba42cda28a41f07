// Must compile: the same change as updater_role_missing.cpp, standing in for
// the updater thread as the register tests do (scripts/check_capabilities.py).
#include "skarvel/src/indexer/segment_manager.h"
#include "skarvel/tests/support/stand_in_updater.h"

namespace skarvel {

void change_registers_as_the_updater(SegmentManager& segments) {
  const test::StandInUpdater updater;
  segments.remove_empty_segments();
}

}  // namespace skarvel
