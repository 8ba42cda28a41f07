// Planning a deletion: the exact set of stored events it removes, computed
// under a read snapshot of its own, on "deletion-plan" threads for filters and
// requests to vanish.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "base/error.h"
#include "deletion/pending/pending_deletion.h"
#include "deletion/pending/seq_set.h"

namespace kavro {

class Store;
struct Filter;

// The plan of one deletion: seqs below its watermark (a picked set as it stands).
Result<SharedSeqSet> plan_deletion(const Store& store, const Spec& spec);

// What a plan of the filter would remove if it were queued now (no
// watermark): a dry run's count, under a snapshot of its own.
Result<uint64_t> count_filter_plan(const Store& store, const Filter& filter);

// Planning classes: at most one thread of each runs.
inline constexpr uint8_t kPlanFilters = 0, kPlanVanish = 1;

// The planning threads in flight, in start order.
class Planners {
 public:
  Planners();
  ~Planners();  // receivers close; threads still running drop their outcomes
  Planners(const Planners&) = delete;
  Planners& operator=(const Planners&) = delete;

  bool busy(uint8_t cls) const;
  // Starts a "deletion-plan" thread planning the deletion; an error when the
  // thread can't be started.
  Status start(std::shared_ptr<Store> store, std::shared_ptr<const Spec> spec, uint8_t cls);
  // The outcomes that arrived, in list order, their entries removed; a thread
  // that ended without sending gives "planning panicked". Never waits.
  std::vector<std::pair<uint64_t, Result<SharedSeqSet>>> collect();
  // Forgets the threads planning that deletion: their plans are lost.
  void drop(uint64_t id);

 private:
  struct Entry;
  std::vector<std::unique_ptr<Entry>> entries_;
};

}  // namespace kavro
