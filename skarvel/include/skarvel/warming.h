// Warmers: owner-made objects that prepare state for every new searcher of
// a reader before it is served, and drop it again once the generations it
// was built for are used nowhere. A reader holds its warmers weakly: one its
// owner drops is called no more. With no live warmer a reader starts no
// warming thread at all.
#pragma once

#include <skarvel/error.h>
#include <skarvel/searcher.h>

#include <vector>

namespace skarvel {

// Called from any thread, and during a warm step with several threads from
// several at once (on different warmers).
class Warmer {
 public:
  virtual ~Warmer() = default;
  // Prepares what the warmer keeps for the searcher's generation; an error
  // fails the reload that built the searcher.
  virtual Result<void> warm(const Searcher& searcher) = 0;
  // Drops what the warmer keeps for generations not in `live`. Runs on the
  // "skarvel-warm-gc" thread, never during a warm step of the same reader.
  virtual void collect_garbage(const std::vector<TrackedGeneration>& live) = 0;
};

}  // namespace skarvel
