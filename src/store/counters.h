// The store's tally and HyperLogLog offsets (hll_store.h), made on first use
// and kept while the store is open; they synchronise themselves.
#pragma once

#include <memory>
#include <mutex>

namespace kavro {

struct HllCounters;
class TallySketch;

class StoreCounters {
 public:
  StoreCounters();
  StoreCounters(const StoreCounters&) = delete;
  StoreCounters& operator=(const StoreCounters&) = delete;
  ~StoreCounters();

  // The tally and the tags keys' offsets.
  HllCounters& hll();
  // The tally, made zeroed on first use.
  TallySketch& tally();

 private:
  std::once_flag once_;
  std::unique_ptr<HllCounters> counters_;
};

}  // namespace kavro
