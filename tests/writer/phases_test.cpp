// The writer's phase record and watchdog, its CPU time, and the timing and
// state of the read-ahead.
#include <ctime>

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/text.h"
#include "support/events.h"
#include "writer/phases.h"

namespace kavro {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// ---- watchdog ----

// A phase occurrence of the timeline: begins at a whole second, lasts whole seconds.
struct Span {
  int start;
  int length;
};

// Runs the watchdog's check once a second, from 1 s to `until`, over merge
// phases at the given spans (idle outside them); the seconds at which it warned.
std::vector<int> warnings_over(const std::vector<Span>& spans, int until = 40) {
  WatchState state;
  const auto t0 = MonoClock::now();
  std::vector<int> at;
  for (int t = 1; t <= until; ++t) {
    uint8_t phase = 0;
    uint64_t start = 0;
    for (const Span& s : spans) {
      if (t >= s.start && t < s.start + s.length) {
        phase = static_cast<uint8_t>(WriterPhase::merge);
        start = static_cast<uint64_t>(s.start) * 1'000'000;
      }
    }
    if (watchdog_check(state, phase, start, static_cast<uint64_t>(t) * 1'000'000, t0 + seconds(t), 0)) at.push_back(t);
  }
  return at;
}

TEST(WriterWatchdog, ReportsLongPhasesEveryTenSeconds) {
  struct Case {
    const char* name;
    std::vector<Span> spans;
    std::vector<int> warned_at;
  };
  const Case cases[] = {
      {"a phase shorter than 5 s", {{0, 5}}, {}},
      {"a 12 s phase warns once, at 5 s", {{0, 12}}, {5}},
      {"a 16 s phase warns twice, at 5 s and 15 s", {{0, 16}}, {5, 15}},
      {"a 27 s phase warns at 5, 15 and 25 s", {{0, 27}}, {5, 15, 25}},
      {"two 6 s phases warn once each", {{0, 6}, {7, 6}}, {5, 12}},
      // The second phase is reported 5 s after it began, moments after the first's report.
      {"back to back, without an idle check between", {{0, 6}, {6, 6}}, {5, 11}},
  };
  for (const Case& c : cases) EXPECT_EQ(warnings_over(c.spans), c.warned_at) << c.name;
}

TEST(WriterWatchdog, SaysNothingWhileIdleAndNamesThePhaseAndTheQueue) {
  WatchState state;
  const auto t0 = MonoClock::now();
  // Idle however long, and with a stale phase start from long ago.
  for (int t = 1; t <= 120; ++t)
    EXPECT_FALSE(watchdog_check(state, 0, 0, static_cast<uint64_t>(t) * 1'000'000, t0 + seconds(t), 7));
  // A number above 8 is no phase.
  EXPECT_FALSE(watchdog_check(state, 9, 0, 60'000'000, t0 + seconds(60), 7));
  // A start after now (a clock read in between) counts as 0 busy.
  EXPECT_FALSE(watchdog_check(state, 3, 90'000'000, 60'000'000, t0 + seconds(60), 7));

  auto w = watchdog_check(state, 7, 1'000'000, 6'500'000, t0 + seconds(200), 42);
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, "the writer has been in its headers phase for 5.5s, with 42 writes waiting");
}

TEST(WriterPhases, NamesAreTheMetricLabelsInNumberOrder) {
  const char* names[] = {"idle", "forget", "expiry", "batch", "turn", "purge", "queue", "headers", "merge"};
  for (int n = 0; n <= 8; ++n) EXPECT_EQ(phase_name(static_cast<WriterPhase>(n)), names[n]) << n;
  EXPECT_EQ(phase_name(static_cast<WriterPhase>(9)), "idle");
}

// ---- the phase record ----

TEST(WriterPhases, LeavingCountsTimesAndKeepsTheLongestUntilTaken) {
  WriterPhases phases;
  EXPECT_EQ(phases.current(), 0);
  EXPECT_EQ(phases.busy_seconds(), 0);
  EXPECT_FALSE(phases.take_longest());

  auto start = phases.enter(WriterPhase::merge);
  EXPECT_EQ(phases.current(), 8);
  EXPECT_EQ(phases.phase_start_micros(), micros_since_base(start));
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_GE(phases.busy_seconds(), 0.019);
  phases.leave(WriterPhase::merge, start);
  EXPECT_EQ(phases.current(), 0);
  EXPECT_EQ(phases.busy_seconds(), 0);
  EXPECT_EQ(phases.count(WriterPhase::merge), 1u);
  EXPECT_GE(phases.time_micros(WriterPhase::merge), 20'000u);

  // A shorter phase afterwards doesn't displace it.
  {
    PhaseGuard guard(phases, WriterPhase::forget);
    EXPECT_EQ(phases.current(), 1);
  }
  EXPECT_EQ(phases.current(), 0);
  EXPECT_EQ(phases.count(WriterPhase::forget), 1u);
  auto longest = phases.take_longest();
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->phase, WriterPhase::merge);
  EXPECT_GE(longest->took, milliseconds(20));
  EXPECT_FALSE(phases.take_longest()) << "taking clears it";

  // After a take, the next phase is the longest whatever its length.
  {
    PhaseGuard guard(phases, WriterPhase::batch);
    guard.leave();
    EXPECT_EQ(phases.current(), 0);
  }
  EXPECT_EQ(phases.count(WriterPhase::batch), 1u) << "an early leave isn't counted again";
  longest = phases.take_longest();
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->phase, WriterPhase::batch);
  // Times add up per phase; counts of other phases stay 0.
  EXPECT_EQ(phases.count(WriterPhase::expiry), 0u);
  EXPECT_EQ(phases.time_micros(WriterPhase::expiry), 0u);
}

TEST(WriterPhases, StartsAreMeasuredFromTheBaseInstant) {
  EXPECT_EQ(micros_since_base(base_instant()), 0u);
  EXPECT_EQ(micros_since_base(base_instant() - seconds(1)), 0u) << "before the base is 0";
  EXPECT_EQ(micros_since_base(base_instant() + milliseconds(1500)), 1'500'000u);
}

// ---- writer CPU time ----

TEST(WriterCpu, ParsesTheThreadsStatLine) {
  // The command name may hold spaces and parentheses.
  const std::string line =
      "4242 (lmdb (x) writer) S 1 4242 4242 0 -1 4194560 120 0 3 0 250 100 0 0 20 0 9 0 1234 5678 90\n";
  auto cpu = parse_task_stat(line, 100);
  ASSERT_TRUE(cpu);
  EXPECT_DOUBLE_EQ(cpu->user_seconds, 2.5);
  EXPECT_DOUBLE_EQ(cpu->system_seconds, 1.0);
}

TEST(WriterCpu, TakesUserAndSystemTicksOnlyWhenBothAreWholeUnsignedNumbers) {
  // The fields after the name, up to and including stime.
  const std::string head = "1 (x) S 1 1 1 0 -1 0 0 0 0 0 ";
  struct Case {
    const char* name;
    std::string line;
    long ticks;
    std::optional<std::pair<double, double>> want;
  };
  const std::vector<Case> cases = {
      {"a leading plus", head + "+250 +100 0", 100, std::pair{2.5, 1.0}},
      {"tabs and runs of spaces", "1 (x)\tS 1 1 1 0 -1 0 0 0 0 0\t250   100\n", 100, std::pair{2.5, 1.0}},
      {"the largest 64-bit value", head + "18446744073709551615 0 0", 1, std::pair{1.8446744073709552e19, 0.0}},
      {"no clock rate counts as one tick a second", head + "7 3 0", 0, std::pair{7.0, 3.0}},
      {"stime the last field", head + "250 100", 100, std::pair{2.5, 1.0}},
      {"a lone plus", head + "+ 100 0", 100, std::nullopt},
      {"a minus", head + "-250 100 0", 100, std::nullopt},
      {"one past 64 bits", head + "18446744073709551616 0 0", 100, std::nullopt},
      {"a digit and a letter", head + "2x5 100 0", 100, std::nullopt},
      {"stime missing", head + "250", 100, std::nullopt},
      {"too few fields", "4242 (short) S 1 2 3", 100, std::nullopt},
      {"no name", "no name here", 100, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cpu = parse_task_stat(c.line, c.ticks);
    ASSERT_EQ(cpu.has_value(), c.want.has_value());
    if (!cpu) continue;
    EXPECT_DOUBLE_EQ(cpu->user_seconds, c.want->first);
    EXPECT_DOUBLE_EQ(cpu->system_seconds, c.want->second);
  }
}

TEST(WriterCpu, ReadsTheRecordedThread) {
  // This thread stands in for the writer; spin until it has used 30 ms of
  // CPU (a few clock ticks), however busy the machine is.
  volatile uint64_t sink = 0;
  auto cpu_used = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return milliseconds(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
  };
  const auto until = cpu_used() + milliseconds(30);
  while (cpu_used() < until) sink = sink + 1;
  const auto tid = static_cast<uint32_t>(::syscall(SYS_gettid));
  auto mine = thread_cpu(tid);
  ASSERT_TRUE(mine);
  EXPECT_GT(mine->user_seconds + mine->system_seconds, 0.0);
  EXPECT_FALSE(thread_cpu(0));

  writer_phases().record_writer_thread();
  EXPECT_EQ(writer_phases().writer_thread(), tid);
  auto writer = writer_cpu();
  ASSERT_TRUE(writer);
  EXPECT_GE(writer->user_seconds, mine->user_seconds);
}

// ---- read-ahead timing ----

TEST(PrefetchTiming, SlowReadAheadsWarnAtMostOnceInTenSeconds) {
  Author alice;
  const Bytes record = make_record(alice, 30023, 1000, {{"d", "x"}});
  Histogram histogram;
  PrefetchWarnings warnings;
  const auto t0 = MonoClock::now();
  struct Step {
    int at_ms;
    int took_ms;
    bool warns;
  };
  const Step steps[] = {
      {0, 900, false},       // observed only
      {1000, 1500, true},    // logs
      {4000, 3000, false},   // 3 s later: observed, not logged
      {10999, 2000, false},  // still within 10 s of the warning
      {11000, 1000, true},   // 10 s after it
  };
  for (const Step& s : steps)
    EXPECT_EQ(note_prefetch(record, milliseconds(s.took_ms), t0 + milliseconds(s.at_ms), histogram, warnings), s.warns)
        << "at " << s.at_ms << " ms";
  EXPECT_EQ(histogram.count.load(), 5u) << "every read-ahead is observed";
  EXPECT_EQ(histogram.sum_micros.load(), 8'400'000u);
  // 0.9 s and 1 s fall under the bound 1; 1.5, 2 and 3 s under 5.
  EXPECT_EQ(histogram.buckets[8].load(), 2u);
  EXPECT_EQ(histogram.buckets[9].load(), 3u);

  EXPECT_EQ(kind_text_of_record(record), "30023");
  EXPECT_EQ(kind_text_of_record("not a record"), "?");
}

// ---- read-ahead state ----

TEST(PrefetchState, ReadsAheadWhileUsefulElseOneEventIn256) {
  PrefetchState state;
  const auto now = state.base + seconds(100);
  // Not useful: the first of every 256 events probes.
  std::vector<int> probed;
  for (int i = 0; i < 600; ++i)
    if (state.should_prefetch(now)) probed.push_back(i);
  EXPECT_EQ(probed, (std::vector<int>{0, 256, 512}));

  state.note_useful(now);
  EXPECT_EQ(state.useful_until_ms.load(), 110'000u);
  const uint64_t probes = state.probes.load();
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(state.should_prefetch(now + milliseconds(9'999)));
  EXPECT_EQ(state.probes.load(), probes) << "no probe is counted while useful";
  EXPECT_FALSE(state.should_prefetch(now + milliseconds(10'000)) && state.should_prefetch(now + seconds(10)))
      << "useful until then, not after";

  // Never lowered.
  state.note_useful(now - seconds(50));
  EXPECT_EQ(state.useful_until_ms.load(), 110'000u);
}

}  // namespace
}  // namespace kavro
