// Warming: the warm and collection steps of one reader, which run the
// public Warmers (<skarvel/warming.h>) on its new searchers and tell them of
// dead generations. With no live warmer a warm step does nothing at all: no
// thread, no pool.
#pragma once

#include <skarvel/warming.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "skarvel-common/error.h"
#include "skarvel-common/thread_annotations.h"
#include "skarvel/src/reader/searcher.h"

namespace skarvel {

// One reader's warmers, the generations they warmed and the collection
// thread, which starts at the first warm step that has a live warmer.
class WarmingState : public std::enable_shared_from_this<WarmingState> {
 public:
  // Starts no thread.
  static std::shared_ptr<WarmingState> create(size_t warming_threads, std::vector<std::weak_ptr<Warmer>> warmers,
                                              GenerationInventory inventory);
  // Ends the collection thread: it is woken at once and joined, unless this
  // runs on it, and then it leaves its loop right after.
  ~WarmingState();
  WarmingState(const WarmingState&) = delete;
  WarmingState& operator=(const WarmingState&) = delete;

  // Runs every live warmer on `searcher`, on this thread, or on a pool of
  // min(warming_threads, live warmers) threads "skarvel-warm-0" ... made for
  // this step when that is 2 or more. The generation counts as warmed even
  // when a warmer then fails. Errors: the first warmer error (in warmer
  // order on this thread, in finishing order on a pool); SystemError
  // "Failed to spawn warmer GC thread" or the pool's.
  Result<void> warm_generation(const Searcher& searcher) SKARVEL_EXCLUDES(mu_);

  struct GcStop;

 private:
  WarmingState(size_t warming_threads, std::vector<std::weak_ptr<Warmer>> warmers, GenerationInventory inventory);

  // The warmers still alive; the dead ones leave the list.
  std::vector<std::shared_ptr<Warmer>> live_warmers() SKARVEL_REQUIRES(mu_);
  // One collection step: when some warmed generation has died, tells the
  // warmers which are alive. Whether it told them.
  bool collect_dead() SKARVEL_EXCLUDES(mu_);
  // The "skarvel-warm-gc" thread: a collection step once a second while
  // the state lives.
  static void gc_loop(std::weak_ptr<WarmingState> state, std::shared_ptr<GcStop> stop);

  // Constant after construction.
  const size_t warming_threads_;
  const GenerationInventory inventory_;
  const std::shared_ptr<GcStop> gc_stop_;

  // Held through each warm and collection step, warmers' calls included,
  // so that the steps of one reader never overlap; taken before the
  // inventory's own lock.
  Mutex mu_;
  std::vector<std::weak_ptr<Warmer>> warmers_ SKARVEL_GUARDED_BY(mu_);
  std::set<uint64_t> warmed_ids_ SKARVEL_GUARDED_BY(mu_);
  std::thread gc_thread_ SKARVEL_GUARDED_BY(mu_);
};

}  // namespace skarvel
