// The writer's phase record, its watchdog, the writer's CPU time, and the
// timing of the preparing threads' read-ahead.
#include "writer/phases.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "base/text.h"
#include "base/whole_file.h"
#include "log/log.h"
#include "record/record.h"

namespace kavro {

namespace {

constexpr const char* kMetrics = "kavro_relay::metrics";
constexpr std::string_view kPhaseNames[kWriterPhaseCount + 1] = {"idle",  "forget", "expiry",  "batch", "turn",
                                                                  "purge", "queue",  "headers", "merge"};

size_t index_of(WriterPhase phase) {
  const auto n = static_cast<size_t>(phase);
  // Idle is refused along with out-of-range numbers, so slot 0 of the counters stays untouched and
  // no index runs past their end.
  if (n == 0 || n > kWriterPhaseCount) invariant_failed("a writer phase from 1 to 8");
  return n;
}

uint64_t elapsed_micros(MonoClock::time_point from, MonoClock::time_point to) {
  // Reversed times must give 0: a negative count cast to unsigned would become an enormous
  // duration.
  if (to <= from) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(to - from).count());
}

}  // namespace

std::string_view phase_name(WriterPhase phase) {
  const auto n = static_cast<size_t>(phase);
  return n <= kWriterPhaseCount ? kPhaseNames[n] : kPhaseNames[0];
}

MonoClock::time_point base_instant() {
  // Initialising a function-local static is thread-safe, so threads racing on the first call still
  // agree on one instant, which stored and compared microseconds depend on.
  static const MonoClock::time_point base = MonoClock::now();
  return base;
}

uint64_t micros_since_base(MonoClock::time_point t) { return elapsed_micros(base_instant(), t); }

// ---- WriterPhases ----

MonoClock::time_point WriterPhases::enter(WriterPhase phase) {
  const size_t n = index_of(phase);
  const auto start = MonoClock::now();
  // The start first: a reader that sees the new phase sees its start too.
  start_micros_.store(micros_since_base(start), std::memory_order_release);
  current_.store(static_cast<uint8_t>(n), std::memory_order_release);
  return start;
}

void WriterPhases::leave(WriterPhase phase, MonoClock::time_point start) {
  const size_t n = index_of(phase);
  count_[n].fetch_add(1, std::memory_order_relaxed);
  time_[n].fetch_add(elapsed_micros(start, MonoClock::now()), std::memory_order_relaxed);
  // The phase start is left as it was; readers must look at the current phase first and ignore the
  // start while it is 0.
  current_.store(0, std::memory_order_release);
  const std::chrono::microseconds took(elapsed_micros(start, MonoClock::now()));
  MutexLock lock(longest_mu_);
  // The comparison is strict, so of two equally long phases the earlier one is kept.
  if (!longest_ || took > longest_->took) longest_ = PhaseDuration{phase, took};
}

std::optional<PhaseDuration> WriterPhases::take_longest() {
  MutexLock lock(longest_mu_);
  return std::exchange(longest_, std::nullopt);
}

// Loads the phase before its start, the reverse of the order `enter` stores them. If the writer
// moves on between the two loads, the start is newer than the phase and the result is too short,
// never too long.
double WriterPhases::busy_seconds(MonoClock::time_point now) const {
  const uint8_t phase = current();
  if (phase == 0 || phase > kWriterPhaseCount) return 0;
  const uint64_t start = phase_start_micros();
  const uint64_t at = micros_since_base(now);
  return at > start ? static_cast<double>(at - start) / 1e6 : 0;
}

uint64_t WriterPhases::count(WriterPhase phase) const {
  return count_[index_of(phase)].load(std::memory_order_relaxed);
}

uint64_t WriterPhases::time_micros(WriterPhase phase) const {
  return time_[index_of(phase)].load(std::memory_order_relaxed);
}

// Must run on the writer thread itself, because gettid names the caller. This kernel id is what
// /proc/self/task lists, which `writer_cpu` relies on.
void WriterPhases::record_writer_thread() { set_writer_thread(static_cast<uint32_t>(::syscall(SYS_gettid))); }

WriterPhases& writer_phases() {
  static WriterPhases phases;
  return phases;
}

std::atomic<int64_t>& write_queue() {
  static std::atomic<int64_t> queue{0};
  return queue;
}

// ---- CPU time ----

namespace {

bool stat_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// An unsigned decimal with an optional leading '+'; none for a lone sign, any
// other character or a value past 64 bits.
std::optional<uint64_t> stat_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so v never wraps. With v = 1844674407370955161, a digit 5 gives
    // exactly UINT64_MAX and passes, while a digit 6 lowers the limit to 1844674407370955160 and
    // is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::optional<ThreadCpu> parse_task_stat(std::string_view line, long ticks_per_second) {
  // A rate the system can't give counts as 1 tick a second.
  if (ticks_per_second < 1) ticks_per_second = 1;
  // The command name may hold spaces and parentheses: the fields start after the last ')'.
  const size_t close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(close + 1);
  // Index 0 is the state; utime and stime are at 11 and 12 (fields 14 and 15
  // in the kernel's numbering).
  std::optional<uint64_t> values[2];
  size_t index = 0;
  size_t i = 0;
  // Walks blank-separated fields, parsing just the two it needs. With 250 at index 11, 50 at index
  // 12 and 100 ticks a second, the result is 2.5 s user and 0.5 s system. A line that ends early
  // returns none, so both values are set once the loop finishes.
  while (index <= 12) {
    while (i < rest.size() && stat_space(rest[i])) ++i;
    if (i >= rest.size()) return std::nullopt;
    const size_t begin = i;
    while (i < rest.size() && !stat_space(rest[i])) ++i;
    if (index >= 11) {
      values[index - 11] = stat_number(rest.substr(begin, i - begin));
      if (!values[index - 11]) return std::nullopt;
    }
    ++index;
  }
  const auto tps = static_cast<double>(ticks_per_second);
  return ThreadCpu{static_cast<double>(*values[0]) / tps, static_cast<double>(*values[1]) / tps};
}

std::optional<ThreadCpu> thread_cpu(uint32_t tid) {
  std::optional<std::string> text = read_whole_file("/proc/self/task/" + std::to_string(tid) + "/stat");
  if (!text || text->empty()) return std::nullopt;
  return parse_task_stat(*text, ::sysconf(_SC_CLK_TCK));
}

std::optional<ThreadCpu> writer_cpu() {
  const uint32_t tid = writer_phases().writer_thread();
  if (tid == 0) return std::nullopt;
  return thread_cpu(tid);
}

// ---- watchdog ----

std::optional<std::string> watchdog_check(WatchState& state, uint8_t phase, uint64_t phase_start, uint64_t now_micros,
                                          MonoClock::time_point now, int64_t waiting) {
  using namespace std::chrono;
  // Going idle forgets the last report, so the next long phase is reported without waiting out the
  // 10 s.
  if (phase == 0 || phase > kWriterPhaseCount) {
    state.reported_start.reset();
    return std::nullopt;
  }
  const uint64_t busy = now_micros > phase_start ? now_micros - phase_start : 0;
  if (busy < 5'000'000) return std::nullopt;
  // The start identifies the phase being reported: the same start stays quiet for 10 s, a
  // different one is reported at once. A phase begun at 2 s first warns at 7 s and, if still
  // running, again at 17 s.
  if (state.reported_start == phase_start && now - state.reported_at < seconds(10)) return std::nullopt;
  state.reported_start = phase_start;
  state.reported_at = now;
  // The busy time is in microseconds and is multiplied by 1000 because `duration_text` is given
  // nanoseconds, as in `note_prefetch`.
  return fmt::format("the writer has been in its {} phase for {}, with {} writes waiting",
                     phase_name(static_cast<WriterPhase>(phase)), duration_text(busy * 1000), waiting);
}

namespace {

[[noreturn]] void watch_writer() {
  WatchState state;
  WriterPhases& phases = writer_phases();
  for (;;) {
    // sleep_for sleeps again for what remains when a signal interrupts it.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // Phase, then start, then the clock: this order keeps a phase from being paired with an older
    // phase's start, which would overstate how long it has run.
    const uint8_t phase = phases.current();
    const uint64_t start = phases.phase_start_micros();
    const auto now = MonoClock::now();
    if (auto warning = watchdog_check(state, phase, start, micros_since_base(now), now,
                                      write_queue().load(std::memory_order_relaxed)))
      KLOG(Warn, kMetrics, "{}", *warning);
  }
}

}  // namespace

void start_writer_watchdog() {
  static std::once_flag once;
  // A thread that can't be created is only logged. The exception is caught inside the callable, so
  // call_once counts as done and later calls don't try again.
  std::call_once(once, [] {
    base_instant();
    try {
      std::thread t([] {
        ::pthread_setname_np(::pthread_self(), "writer-watch");
        watch_writer();
      });
      // Detached because its loop never returns, so a join would never finish.
      t.detach();
    } catch (const std::system_error& e) {
      KLOG(Warn, kMetrics, "couldn't start watching the writer: {}", e.what());
    }
  });
}

// ---- read-ahead timing ----

Histogram& write_prefetch_seconds() {
  static Histogram h;
  return h;
}

bool note_prefetch(std::string_view record, std::chrono::nanoseconds took, MonoClock::time_point now,
                   Histogram& histogram, PrefetchWarnings& warnings) {
  using namespace std::chrono;
  // Observed before the one-second test, so the histogram also holds the fast read-aheads and
  // those whose warning is held back.
  histogram.observe(took);
  if (took < seconds(1)) return false;
  {
    // Checking and setting the time under one lock lets a single thread win when several are slow
    // at once. The lock is released before logging.
    MutexLock lock(warnings.mu);
    if (warnings.last && now - *warnings.last < seconds(10)) return false;
    warnings.last = now;
  }
  KLOG(Warn, kMetrics, "prefetching a write of kind {} took {}, before it was queued",
       kind_text_of_record(record), duration_text(static_cast<uint64_t>(took.count())));
  return true;
}

void observe_prefetch(std::string_view record, MonoClock::time_point start) {
  static PrefetchWarnings warnings;
  const auto now = MonoClock::now();
  const auto took = now > start ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - start)
                                : std::chrono::nanoseconds(0);
  note_prefetch(record, took, now, write_prefetch_seconds(), warnings);
}

// ---- read-ahead state ----

uint64_t thread_major_faults() {
  // RUSAGE_THREAD counts the calling thread alone, so two readings can be compared only when the
  // same thread took both.
  struct rusage usage;
  if (::getrusage(RUSAGE_THREAD, &usage) != 0) return 0;
  return static_cast<uint64_t>(usage.ru_majflt);
}

uint64_t PrefetchState::millis_at(MonoClock::time_point t) const {
  if (t <= base) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(t - base).count());
}

// Extends the deadline without ever shortening it. At 3 s after the base the target is 13,000 ms;
// if another thread has already stored 13,500, the loop stops and leaves that. A failed exchange
// reloads `seen`, so each retry compares against the latest value.
void PrefetchState::note_useful(MonoClock::time_point now) {
  const uint64_t until = millis_at(now) + 10'000;
  uint64_t seen = useful_until_ms.load(std::memory_order_relaxed);
  while (seen < until && !useful_until_ms.compare_exchange_weak(seen, until, std::memory_order_relaxed)) {
  }
}

bool PrefetchState::should_prefetch(MonoClock::time_point now) {
  if (millis_at(now) < useful_until_ms.load(std::memory_order_relaxed)) return true;
  // fetch_add returns the old count, so the first call outside the useful period probes (0), then
  // the 257th (256). Calls within the useful period return earlier and don't advance the count.
  return (probes.fetch_add(1, std::memory_order_relaxed) & 0xff) == 0;
}

}  // namespace kavro
