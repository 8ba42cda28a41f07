// Must not compile: a change of the segment registers from code that does not
// hold the updater thread's part (scripts/check_capabilities.py; no target
// builds it).
#include "skarvel/src/indexer/segment_manager.h"

namespace skarvel {

void change_registers_beside_the_updater(SegmentManager& segments) { segments.remove_empty_segments(); }

}  // namespace skarvel
