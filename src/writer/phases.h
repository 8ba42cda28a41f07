// Where the writer thread spends its time: the phase record shared by the
// writer, its watchdog and the metrics; the write-queue gauge; the timing of
// the read-ahead the preparing threads run before they queue a write.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/thread_annotations.h"
#include "lmdb/lmdb.h"  // CommitHistogram: every writer histogram uses its buckets

namespace kavro {

using MonoClock = std::chrono::steady_clock;

// 0 is idle; 1 to 8 are the kinds of work, numbered as the metrics show them.
enum class WriterPhase : uint8_t { idle = 0, forget, expiry, batch, turn, purge, queue, headers, merge };
inline constexpr size_t kWriterPhaseCount = 8;

// "forget", "expiry", ... "merge"; "idle" for 0 and for a number above 8.
std::string_view phase_name(WriterPhase phase);

// The process's base instant: fixed the first time anything asks for it.
MonoClock::time_point base_instant();
// Microseconds from the base instant to `t`; 0 when `t` is before it.
uint64_t micros_since_base(MonoClock::time_point t);

// The writer's histograms share the commit histogram's buckets.
using Histogram = CommitHistogram;

struct PhaseDuration {
  WriterPhase phase;
  std::chrono::microseconds took;
};

// One process-wide record. Only the writer thread enters and leaves phases;
// everyone else reads.
class WriterPhases {
 public:
  // Current phase := `phase`, phase start := now; returns the writer's own
  // monotonic start of the phase, which `leave` takes back.
  MonoClock::time_point enter(WriterPhase phase);
  // Counts the phase, adds its time, goes idle, and keeps the phase as the
  // longest since the last take when it is.
  void leave(WriterPhase phase, MonoClock::time_point start) EXCLUDES(longest_mu_);
  // The longest phase since the last call, cleared.
  std::optional<PhaseDuration> take_longest() EXCLUDES(longest_mu_);

  uint8_t current() const { return current_.load(std::memory_order_acquire); }
  // Microseconds from the base instant at which the current phase began.
  uint64_t phase_start_micros() const { return start_micros_.load(std::memory_order_acquire); }
  // Seconds in the current phase at `now`; 0 when idle.
  double busy_seconds(MonoClock::time_point now = MonoClock::now()) const;

  // Phase n (1 to 8): times left, and microseconds spent in total.
  uint64_t count(WriterPhase phase) const;
  uint64_t time_micros(WriterPhase phase) const;

  // The kernel thread id of the writer, recorded by the writer when it starts
  // (on the calling thread); 0 before.
  void record_writer_thread();
  void set_writer_thread(uint32_t tid) { writer_tid_.store(tid, std::memory_order_release); }
  uint32_t writer_thread() const { return writer_tid_.load(std::memory_order_acquire); }

  // Write requests waiting in the writer's queue: raised by the senders,
  // lowered by the writer as it takes them.
  void add_queued(int64_t delta) { queued_.fetch_add(static_cast<uint64_t>(delta), std::memory_order_relaxed); }
  uint64_t queued() const { return queued_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint8_t> current_{0};
  std::atomic<uint64_t> start_micros_{0};
  std::array<std::atomic<uint64_t>, kWriterPhaseCount + 1> count_{};  // [0] unused
  std::array<std::atomic<uint64_t>, kWriterPhaseCount + 1> time_{};
  std::atomic<uint32_t> writer_tid_{0};
  std::atomic<uint64_t> queued_{0};
  Mutex longest_mu_;
  std::optional<PhaseDuration> longest_ GUARDED_BY(longest_mu_);
};

WriterPhases& writer_phases();

// Enters a phase for the life of the guard (or until `leave`).
class PhaseGuard {
 public:
  PhaseGuard(WriterPhases& phases, WriterPhase phase) : phases_(&phases), phase_(phase), start_(phases.enter(phase)) {}
  explicit PhaseGuard(WriterPhase phase) : PhaseGuard(writer_phases(), phase) {}
  ~PhaseGuard() { leave(); }
  PhaseGuard(const PhaseGuard&) = delete;
  PhaseGuard& operator=(const PhaseGuard&) = delete;
  void leave() {
    if (phases_) phases_->leave(phase_, start_);
    phases_ = nullptr;
  }
  MonoClock::time_point start() const { return start_; }

 private:
  WriterPhases* phases_;
  WriterPhase phase_;
  MonoClock::time_point start_;
};

// kavro_relay_write_queue: events sent to the writer and not yet taken up.
std::atomic<int64_t>& write_queue();

// ---- writer CPU time ----

struct ThreadCpu {
  double user_seconds = 0;
  double system_seconds = 0;
};
// utime and stime of a /proc/<pid>/task/<tid>/stat line, in seconds at
// `ticks_per_second`; none when the line doesn't parse.
std::optional<ThreadCpu> parse_task_stat(std::string_view line, long ticks_per_second);
// The CPU time of thread `tid` of this process; none when it can't be read.
std::optional<ThreadCpu> thread_cpu(uint32_t tid);
// The writer's, through the recorded thread id; none before it is recorded.
std::optional<ThreadCpu> writer_cpu();

// ---- watchdog ----

// What the watchdog remembers between its checks.
struct WatchState {
  std::optional<uint64_t> reported_start;  // phase start of the last report
  MonoClock::time_point reported_at{};
};
// One check: the warning to log, if any, given the current phase and its
// start (micros from the base instant), `now_micros` (same scale), the
// monotonic `now` and the write queue.
std::optional<std::string> watchdog_check(WatchState& state, uint8_t phase, uint64_t phase_start, uint64_t now_micros,
                                          MonoClock::time_point now, int64_t waiting);
// Starts the "writer-watch" thread once per process; later calls do nothing.
void start_writer_watchdog();

// ---- read-ahead timing ----

// kavro_relay_write_prefetch_seconds.
Histogram& write_prefetch_seconds();

// The rate limit of the slow read-ahead warning.
struct PrefetchWarnings {
  Mutex mu;
  std::optional<MonoClock::time_point> last GUARDED_BY(mu);
};
// Observes `took` in `histogram` and, when it is a second or more and no
// warning was logged in the last 10 s, logs one; whether it logged.
bool note_prefetch(std::string_view record, std::chrono::nanoseconds took, MonoClock::time_point now,
                   Histogram& histogram, PrefetchWarnings& warnings);
// The same on the process's histogram and rate limit, timed from `start`
// (taken before the decision to read ahead). Writer::prefetch_and_queue's
// timing: the caller sends the write afterwards.
void observe_prefetch(std::string_view record, MonoClock::time_point start);

// The calling thread's count of major page faults.
uint64_t thread_major_faults();

// Shared by the preparing threads: whether reading ahead has lately brought
// pages in from disk (prefetch_insert raises it).
struct PrefetchState {
  MonoClock::time_point base = MonoClock::now();
  // Milliseconds from `base`; only ever raised.
  std::atomic<uint64_t> useful_until_ms{0};
  std::atomic<uint64_t> probes{0};
  // Where the fault counts and the time come from; tests replace them.
  uint64_t (*major_faults)() = thread_major_faults;
  MonoClock::time_point (*clock)() = &MonoClock::now;

  uint64_t millis_at(MonoClock::time_point t) const;
  // Read-ahead brought pages in at `now`: useful for the next 10 s.
  void note_useful(MonoClock::time_point now);
  // Whether to read ahead for the next event: while useful, and otherwise for
  // one event in 256, to notice when it becomes useful again.
  bool should_prefetch(MonoClock::time_point now = MonoClock::now());
};

}  // namespace kavro
