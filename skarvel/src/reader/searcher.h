// Searchers are part of the engine's public API; engine code keeps
// including them from here, with what only the engine reads of a searcher:
// its segment readers, its store readers and its segments' metas.
#pragma once

#include <skarvel/searcher.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "skarvel-common/error.h"
#include "skarvel-common/weak_inventory.h"
#include "skarvel/src/index/index.h"
#include "skarvel/src/index/segment_reader.h"
#include "skarvel/src/query/query.h"
#include "skarvel/src/store/reader.h"

namespace skarvel {

// The generations some searcher still holds (a reader's live list).
using GenerationInventory = WeakInventory<SearcherGeneration>;
static_assert(std::is_same_v<GenerationInventory::Tracked, TrackedGeneration>);

// The generation of `readers`; a later equal id replaces an earlier one.
SearcherGeneration generation_of_readers(const std::vector<SegmentReader>& readers, uint64_t id);

struct Searcher::State {
  // Constant after construction.
  Index index;
  // Held for the searcher's life: a meta alive in the index's inventory
  // keeps garbage collection off its segment's files (the segment readers
  // do not hold their metas).
  std::vector<SegmentMeta> metas;
  std::vector<SegmentReader> readers;
  std::vector<StoreReader> store_readers;
  // The only strong handle on the generation but for short-lived listings:
  // the generation is alive exactly as long as this searcher.
  TrackedGeneration generation;
};

struct SearcherAccess {
  // REQUIRES: `generation` lists exactly the readers' (segment id, delete
  // opstamp) pairs, and there is one store reader per segment reader, in
  // the same order; a mismatch stops the program.
  static std::shared_ptr<const Searcher> make(Index index, std::vector<SegmentMeta> metas,
                                              std::vector<SegmentReader> readers,
                                              std::vector<StoreReader> store_readers, TrackedGeneration generation);
  static const Searcher::State& state(const Searcher& searcher) { return *searcher.state_; }
};

// Indexed by segment ordinal, in the order the commit lists the segments.
inline const std::vector<SegmentReader>& segment_readers(const Searcher& searcher) {
  return SearcherAccess::state(searcher).readers;
}
// One per segment reader, in the same order.
inline const std::vector<StoreReader>& store_readers(const Searcher& searcher) {
  return SearcherAccess::state(searcher).store_readers;
}

}  // namespace skarvel
