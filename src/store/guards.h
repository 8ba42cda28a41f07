// What keeps the store's background removals apart: the seqs the deletion
// worker is sweeping, which removal leaves alone when asked, and the online
// repack's flag.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/thread_annotations.h"

namespace kavro {

class SeqSet;

class StoreGuards {
 public:
  // The deletion worker: the seqs it is removing right now, or null.
  void set_sweeping(std::shared_ptr<const SeqSet> seqs) EXCLUDES(sweeping_mu_);
  // The deletion worker is removing the event: remove_event leaves it alone.
  bool being_swept(uint64_t seq) EXCLUDES(sweeping_mu_);

  // The online repack's flag: set by exchange, so one repack runs at a time.
  // Whether it was set already (then it stays the running repack's).
  bool exchange_repacking(bool on) { return repacking_.exchange(on ? 1 : 0, std::memory_order_acq_rel) != 0; }
  bool repacking() const { return repacking_.load(std::memory_order_acquire) != 0; }

 private:
  Mutex sweeping_mu_;
  std::shared_ptr<const SeqSet> sweeping_ GUARDED_BY(sweeping_mu_);
  // Any thread, by atomic exchange.
  std::atomic<uint8_t> repacking_{0};
};

}  // namespace kavro
