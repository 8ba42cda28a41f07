// The status document of "/stats": events stored, clients connected, the
// recent average answer time of REQ and COUNT queries, queries answered and
// uptime, rendered at most once a second whatever the number of pollers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/shared_slot.h"
#include "base/thread_annotations.h"
#include "runtime/semaphore.h"

namespace kavro {

class Store;
struct RelayCounters;

class StatsCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Reads the totals and the connections gauge from `counters`, the time from
  // `clock` (the monotonic clock when none is given).
  explicit StatsCache(const RelayCounters& counters, Clock clock = {});
  // The process's counters.
  StatsCache();
  StatsCache(const StatsCache&) = delete;
  StatsCache& operator=(const StatsCache&) = delete;

  // Fixes the relay's start instant; only the first call (or read) fixes it.
  void mark_start() EXCLUDES(mu_);

  // The last text when it is less than a second old, without waiting for a
  // poll that is computing one: what a poll answers on its own task.
  std::shared_ptr<const std::string> fresh() const;

  // The turn a refresh waits for (poll_stats): one poll at a time reads the
  // store on the blocking pool, the others wait for it on their tasks.
  AsyncSemaphore& refresh_turn() { return refresh_; }

  // How many times the document was rendered: the store reads that succeeded.
  uint64_t renderings() const { return renderings_.load(std::memory_order_relaxed); }

 private:
  friend Result<std::string> read_stats(const Store& store, StatsCache& cache);
  using Instant = std::chrono::steady_clock::time_point;

  struct Snapshot {
    uint64_t requests = 0;
    Instant at;
    std::chrono::nanoseconds time{0};
  };
  struct Rendered {
    std::shared_ptr<const std::string> text;
    Instant made_at;
  };

  Instant now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }
  static bool young(const Rendered& r, Instant now);

  // Constant after construction.
  const RelayCounters& counters_;
  const Clock clock_;

  Mutex mu_;
  std::optional<Rendered> rendered_ GUARDED_BY(mu_);
  std::optional<Snapshot> latest_ GUARDED_BY(mu_);
  std::optional<Snapshot> older_ GUARDED_BY(mu_);
  std::optional<Instant> started_ GUARDED_BY(mu_);
  // The last rendering again, readable without mu_ (replaced whole under it).
  SharedSlot<const Rendered> published_{nullptr};
  AsyncSemaphore refresh_{1};
  std::atomic<uint64_t> renderings_{0};
};

// The status document, from the cache when it was rendered less than a
// second ago; else from a fresh read snapshot of the store and the counters.
// Blocking: the caller runs it off the request tasks. A store error leaves
// the cache as it was.
Result<std::string> read_stats(const Store& store, StatsCache& cache);

// "answer_ms"'s number: the shortest text that reads back as `ms`, with ".0"
// when it would have neither fraction nor exponent.
std::string stats_number(double ms);

}  // namespace kavro
