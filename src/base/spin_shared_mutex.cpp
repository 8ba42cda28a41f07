#include "base/spin_shared_mutex.h"

#include <immintrin.h>

#include <chrono>

namespace kavro {

namespace {

using Clock = std::chrono::steady_clock;

// About the longest a sleeping waiter takes to wake on a loaded machine: a
// wait shorter than this costs the waiter no more CPU than sleeping would
// cost it in time.
constexpr auto kSpinFor = std::chrono::microseconds(200);
// The most a writer defers to spinning readers before it competes with them.
constexpr auto kDeferFor = std::chrono::microseconds(50);

// Calls done() between pauses until it is true (then true) or `span` has passed.
template <typename Done>
bool spin_until(Done done, Clock::duration span) {
  const auto until = Clock::now() + span;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (done()) return true;
      _mm_pause();
    }
    if (Clock::now() >= until) return false;
  }
}

}  // namespace

void SpinSharedMutex::lock_slow() {
  spin_until([&] { return spinning_readers_.load(std::memory_order_relaxed) == 0; }, kDeferFor);
  if (!spin_until([&] { return mu_.try_lock(); }, kSpinFor)) mu_.lock();
}

void SpinSharedMutex::lock_shared_slow() {
  spinning_readers_.fetch_add(1, std::memory_order_relaxed);
  const bool got = spin_until([&] { return mu_.try_lock_shared(); }, kSpinFor);
  spinning_readers_.fetch_sub(1, std::memory_order_relaxed);
  if (!got) mu_.lock_shared();
}

}  // namespace kavro
