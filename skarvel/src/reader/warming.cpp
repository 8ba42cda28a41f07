#include "skarvel/src/reader/warming.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <system_error>

#include "skarvel-common/log.h"
#include "skarvel/src/executor/executor.h"

namespace skarvel {

namespace {
constexpr std::string_view kWarmingTarget = "skarvel::reader::warming";
constexpr std::chrono::seconds kGcPeriod{1};
}  // namespace

// Shared by the state and its collection thread, so that the state's drop
// reaches a thread that may be asleep for most of a second.
struct WarmingState::GcStop {
  Mutex mu;
  CondVar cv;
  bool stopped SKARVEL_GUARDED_BY(mu) = false;
};

WarmingState::WarmingState(size_t warming_threads, std::vector<std::weak_ptr<Warmer>> warmers,
                           GenerationInventory inventory)
    : warming_threads_(warming_threads),
      inventory_(std::move(inventory)),
      gc_stop_(std::make_shared<GcStop>()),
      warmers_(std::move(warmers)) {}

std::shared_ptr<WarmingState> WarmingState::create(size_t warming_threads, std::vector<std::weak_ptr<Warmer>> warmers,
                                                   GenerationInventory inventory) {
  return std::shared_ptr<WarmingState>(new WarmingState(warming_threads, std::move(warmers), std::move(inventory)));
}

WarmingState::~WarmingState() {
  {
    MutexLock lock(gc_stop_->mu);
    gc_stop_->stopped = true;
  }
  gc_stop_->cv.notify_all();
  std::thread thread;
  {
    MutexLock lock(mu_);
    thread = std::move(gc_thread_);
  }
  if (!thread.joinable()) return;
  // The last reference may be the one the thread took for its step.
  if (thread.get_id() == std::this_thread::get_id())
    thread.detach();
  else
    thread.join();
}

std::vector<std::shared_ptr<Warmer>> WarmingState::live_warmers() {
  std::vector<std::shared_ptr<Warmer>> live;
  for (const std::weak_ptr<Warmer>& w : warmers_)
    if (std::shared_ptr<Warmer> s = w.lock()) live.push_back(std::move(s));
  warmers_.assign(live.begin(), live.end());
  return live;
}

Result<void> WarmingState::warm_generation(const Searcher& searcher) {
  MutexLock lock(mu_);
  const std::vector<std::shared_ptr<Warmer>> warmers = live_warmers();
  if (warmers.empty()) return {};
  if (!gc_thread_.joinable()) {
    try {
      gc_thread_ = std::thread(gc_loop, weak_from_this(), gc_stop_);
    } catch (const std::system_error&) {
      return SkarvelError::system_error("Failed to spawn warmer GC thread");
    }
    // Naming cannot fail for a name of at most 15 bytes.
    pthread_setname_np(gc_thread_.native_handle(), "skarvel-warm-gc");
  }
  warmed_ids_.insert(searcher.generation().id());
  const size_t n = std::min(warming_threads_, warmers.size());
  if (n <= 1) {
    for (const std::shared_ptr<Warmer>& w : warmers) SKARVEL_TRY(w->warm(searcher));
    return {};
  }
  // A pool of this step's own, gone when the step ends.
  SKARVEL_ASSIGN_OR_RETURN(const Executor pool, Executor::multi_thread(n, "skarvel-warm-"));
  return pool.for_each_index(warmers.size(), [&](size_t i) { return warmers[i]->warm(searcher); });
}

bool WarmingState::collect_dead() {
  // Declared before the lock: a listed generation may be the last handle by
  // the time the step ends, and its drop takes the inventory's lock.
  std::vector<TrackedGeneration> live;
  MutexLock lock(mu_);
  live = inventory_.list();
  std::set<uint64_t> live_ids;
  for (const TrackedGeneration& g : live) live_ids.insert(g->id());
  if (std::includes(live_ids.begin(), live_ids.end(), warmed_ids_.begin(), warmed_ids_.end())) return false;
  for (const std::shared_ptr<Warmer>& w : live_warmers()) w->collect_garbage(live);
  warmed_ids_ = std::move(live_ids);
  return true;
}

void WarmingState::gc_loop(std::weak_ptr<WarmingState> state, std::shared_ptr<GcStop> stop) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point due = Clock::now() + kGcPeriod;
  for (;;) {
    {
      MutexLock lock(stop->mu);
      if (stop->cv.wait_until(stop->mu, due, [&]() SKARVEL_REQUIRES(stop->mu) { return stop->stopped; })) return;
    }
    const Clock::time_point taken = Clock::now();
    if (std::shared_ptr<WarmingState> s = state.lock()) {
      try {
        s->collect_dead();
      } catch (const std::exception& e) {
        SKARVEL_LOG(Error, kWarmingTarget, "Panic in Warmer GC {}", e.what());
      } catch (...) {
        SKARVEL_LOG(Error, kWarmingTarget, "Panic in Warmer GC {}", "(an exception of unknown type)");
      }
    }
    due = std::max(due, taken) + kGcPeriod;
  }
}

}  // namespace skarvel
