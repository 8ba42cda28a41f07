// Identical COUNTs share one count: a table from the SHA-256 of the whole
// filter list to a cell that one request at a time may fill. A count that took
// a second or more stays for five minutes; a quicker one only serves the
// requests that came while it ran.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>

#include "base/thread_annotations.h"
#include "query/count_result.h"

namespace kavro {

struct Filter;

using CountKey = std::array<uint8_t, 32>;

// SHA-256 of a text that renders every field of every filter in order: equal
// lists give equal keys, lists that differ anywhere (limit included) don't.
CountKey count_sharing_key(std::span<const Filter> filters);
// Counts of filters with ids are never shared.
bool count_may_share(std::span<const Filter> filters);

// One shared result: empty until a successful count fills it, then fixed.
// At most one holder has the right to fill it at a time; the others wait in
// the order they came. A filler that gives up (an error, or cancelled) passes
// the right to the next waiter. Errors are never stored.
class SharedCount {
 public:
  using Clock = std::chrono::steady_clock;
  // What a waiter is woken with: the cell holds a value, it is now this
  // waiter's turn to fill it, or the waiter's own token fired.
  enum class Turn : uint8_t { filled, fill, cancelled };
  using Wake = std::function<void(Turn)>;

  struct Waiter {
    Wake wake;
  };

  SharedCount() = default;
  SharedCount(const SharedCount&) = delete;
  SharedCount& operator=(const SharedCount&) = delete;

  // Queues `w`; its wake runs exactly once: at once (on this thread) when the
  // cell is filled or nobody holds the right to fill, else later on the thread
  // that fills, gives up or withdraws. Wake must not call back into the cell.
  void wait(const std::shared_ptr<Waiter>& w) EXCLUDES(mu_);
  // Takes a waiter that is still queued out of the queue and wakes it with
  // `cancelled`; nothing when it was woken already.
  void withdraw(const std::shared_ptr<Waiter>& w) EXCLUDES(mu_);
  // The filler stores its result and wakes every waiter with `filled`. A
  // second value is ignored: once filled the cell never changes.
  void fill(CountResult value) EXCLUDES(mu_);
  // The filler gives its right up: the next waiter is woken with `fill`.
  void give_up() EXCLUDES(mu_);

  std::optional<CountResult> value() const EXCLUDES(mu_);
  // Neither filled nor being filled, and nobody waiting.
  bool idle_and_empty() const EXCLUDES(mu_);

  // Set once: later calls leave the first instant.
  void keep_until_once(Clock::time_point t) EXCLUDES(mu_);
  std::optional<Clock::time_point> keep_until() const EXCLUDES(mu_);

 private:
  // Under mu_: grants the right to the first waiter, if any; gives the one to wake.
  std::shared_ptr<Waiter> next_filler_locked() REQUIRES(mu_);

  mutable Mutex mu_;
  std::optional<CountResult> value_ GUARDED_BY(mu_);
  bool filling_ GUARDED_BY(mu_) = false;
  std::deque<std::shared_ptr<Waiter>> waiters_ GUARDED_BY(mu_);
  std::optional<Clock::time_point> keep_until_ GUARDED_BY(mu_);
};

// The relay's table of shared counts, behind one mutex held only for lookups,
// inserts, sweeps and removals.
class SharedCounts {
 public:
  using Clock = SharedCount::Clock;
  static constexpr size_t kMaxEntries = 4096;
  static constexpr std::chrono::seconds kKeptFor{300};
  static constexpr std::chrono::seconds kSlowCount{1};

  // The monotonic clock; tests pass their own.
  explicit SharedCounts(std::function<Clock::time_point()> now = [] { return Clock::now(); });

  // The entry to fill or read under `key`: the current one unless it is
  // stale, else a new empty one. None when the table holds kMaxEntries live
  // entries even after a sweep: this request then counts without sharing.
  std::shared_ptr<SharedCount> entry_for(const CountKey& key) EXCLUDES(mu_);
  // Removes the entry under `key` only while it still is `entry`.
  void remove_if_same(const CountKey& key, const SharedCount* entry) EXCLUDES(mu_);

  size_t size() const EXCLUDES(mu_);
  Clock::time_point now() const { return now_(); }

 private:
  bool stale_locked(const SharedCount& c, Clock::time_point now) const REQUIRES(mu_);

  struct KeyHash {
    size_t operator()(const CountKey& k) const noexcept;
  };

  // Constant after construction.
  std::function<Clock::time_point()> now_;
  mutable Mutex mu_;
  std::unordered_map<CountKey, std::shared_ptr<SharedCount>, KeyHash> entries_ GUARDED_BY(mu_);
};

}  // namespace kavro
