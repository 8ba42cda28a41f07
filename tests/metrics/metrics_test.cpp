// The metrics registry: its histograms' bucket edges, the families it
// exposes (each once, with its HELP text), the stored values it reads for
// each label, and init_metrics starting the writer's watch thread once.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "metrics/metrics.h"
#include "relay/live/monitors.h"
#include "writer/handoff.h"
#include "support/file_bytes.h"

namespace kavro {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// ---- histograms ----

TEST(MetricsHistogram, ObservationsLandInTheFirstBucketBoundedAtOrAboveThemAndSumWholeMicroseconds) {
  struct Case {
    const char* name;
    nanoseconds took;
    int bucket;  // -1: none, counted only in the total
    uint64_t micros;
  };
  const std::vector<Case> cases = {
      {"exactly 0.001 s: the first bucket", 1ms, 0, 1000},
      {"exactly 60 s: the last bucket", 60s, 11, 60'000'000},
      {"60.000001 s: no bucket", 60s + 1us, -1, 60'000'001},
      {"0.3 s: the bucket bounded by 1, none by 0.5", 300ms, 8, 300'000},
      {"1.5 us: adds 1 to the sum, not 1.5", nanoseconds(1500), 0, 1},
      {"just above 0.25 s", 250ms + 1us, 8, 250'001},
      {"just above 0.001 s", 1ms + 1ns, 1, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Histogram h;
    h.observe(c.took);
    EXPECT_EQ(h.count.load(), 1u);
    EXPECT_EQ(h.sum_micros.load(), c.micros);
    uint64_t cumulative = 0;
    for (int i = 0; i < 12; ++i) {
      EXPECT_EQ(h.buckets[i].load(), i == c.bucket ? 1u : 0u) << "bucket bounded by " << Histogram::kBounds[i];
      cumulative += h.buckets[i].load();
    }
    // The bucket bounded by 60 and the +Inf one (the total) differ only for
    // what lies past 60 s.
    EXPECT_EQ(h.count.load() - cumulative, c.bucket < 0 ? 1u : 0u);
  }
}

// ---- the families ----

TEST(MetricsFamilies, EveryFamilyIsNamedOnceWithItsHelpTextInRenderOrder) {
  for (size_t i = 0; i < kFamilies.size(); ++i)
    EXPECT_EQ(static_cast<size_t>(kFamilies[i].family), i) << kFamilies[i].name << " is out of place";

  const std::vector<ExposedFamily> all = exposed_families();
  EXPECT_EQ(all.size(), kFamilyCount + 6) << "six pairs, two families each";
  std::set<std::string> names;
  for (const ExposedFamily& f : all) {
    EXPECT_TRUE(names.insert(f.name).second) << f.name << " named twice";
    EXPECT_FALSE(f.help.empty()) << f.name;
    EXPECT_TRUE(f.type == "counter" || f.type == "gauge" || f.type == "histogram") << f.name;
  }
  // A pair: its count family, then its seconds family.
  auto at = [&](const std::string& name) {
    for (size_t i = 0; i < all.size(); ++i)
      if (all[i].name == name) return i;
    ADD_FAILURE() << name << " missing";
    return all.size();
  };
  const size_t reqs = at("reqs_total");
  ASSERT_LT(reqs + 1, all.size());
  EXPECT_EQ(all[reqs].help, "REQ queries.");
  EXPECT_EQ(all[reqs + 1].name, "req_seconds_total");
  EXPECT_EQ(all[reqs + 1].help, "Time spent on REQ queries, in total.");
  EXPECT_EQ(all[at("plugin_calls_total") + 1].name, "plugin_call_seconds_total");
  EXPECT_EQ(all[at("checkpoints_total")].help, "Checkpoints made durable.");
  EXPECT_EQ(all[at("write_latency_seconds")].type, "histogram");
  EXPECT_EQ(all.front().name, "connections");
  EXPECT_EQ(all.back().name, "lmdb_map_bytes");

  // Phase labels are the writer's own phase words, in code order.
  const FamilyInfo& phases = family_info(Family::writer_phases);
  ASSERT_EQ(phases.values.size(), kWriterPhaseCount);
  for (size_t i = 0; i < kWriterPhaseCount; ++i)
    EXPECT_EQ(phases.values[i], phase_name(static_cast<WriterPhase>(i + 1)));
}

// The names and texts the updating modules keep beside their values say
// the same as the registry.
TEST(MetricsFamilies, TheModulesOwnNamesAndTextsAgreeWithTheRegistry) {
  struct Case {
    Family family;
    std::string_view name, help;
  };
  using R = RelayCounters;
  using Q = QueryCounters;
  const std::vector<Case> cases = {
      {Family::connections, R::kConnectionsName, R::kConnectionsHelp},
      {Family::clients_dropped, R::kClientsDroppedName, R::kClientsDroppedHelp},
      {Family::events, R::kEventsName, R::kEventsHelp},
      {Family::errors, R::kErrorsName, R::kErrorsHelp},
      {Family::counts_refused, R::kCountsRefusedName, R::kCountsRefusedHelp},
      {Family::counts_shared, R::kCountsSharedName, R::kCountsSharedHelp},
      {Family::req, R::kReqBase, R::kReqHelp},
      {Family::count, R::kCountBase, R::kCountHelp},
      {Family::sync, R::kSyncBase, R::kSyncHelp},
      {Family::events_examined, Q::kEventsExaminedName, Q::kEventsExaminedHelp},
      {Family::filters_cut_short, Q::kFiltersCutShortName, Q::kFiltersCutShortHelp},
      {Family::live_queue, kLiveQueueName, kLiveQueueHelp},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(family_info(c.family).name, c.name);
    EXPECT_EQ(family_info(c.family).help, c.help) << c.name;
  }
  EXPECT_EQ(family_info(Family::clients_dropped).label, R::kClientsDroppedLabel);
  EXPECT_EQ(family_info(Family::events).label, R::kEventsLabel);
  EXPECT_EQ(family_info(Family::errors).label, R::kErrorsLabel);
  const std::set<std::string_view> reasons(R::kDropReasons.begin(), R::kDropReasons.end());
  const auto rendered = family_info(Family::clients_dropped).values;
  EXPECT_EQ(std::set<std::string_view>(rendered.begin(), rendered.end()), reasons);
  for (size_t i = 0; i < kEnvLabels.size(); ++i) EXPECT_EQ(kEnvLabels[i], kEnvNames[i]);
}

// Each stored value moves the sample of its own family and label, and no
// other label of that family.
TEST(MetricsRegistry, EachUpdateShowsUnderItsOwnFamilyAndLabel) {
  Metrics& m = metrics();
  struct Case {
    const char* name;
    Family family;
    size_t label;
    std::function<void()> update;
  };
  const std::vector<Case> cases = {
      {"connections", Family::connections, 0, [&] { m.relay.connections.fetch_add(1); }},
      {"behind renders first, though kept last", Family::clients_dropped, 0,
       [&] { relay_counters().dropped(DropReason::behind).fetch_add(1); }},
      {"silent", Family::clients_dropped, 2, [&] { relay_counters().dropped(DropReason::silent).fetch_add(1); }},
      {"shadow_rejected", Family::events, 4,
       [&] { relay_counters().event(EventResult::shadow_rejected).fetch_add(1); }},
      {"plugin errors", Family::errors, 3, [&] { relay_counters().error(ErrorSource::plugin).fetch_add(1); }},
      {"counts refused", Family::counts_refused, 0, [&] { relay_counters().counts_refused.fetch_add(1); }},
      {"events examined", Family::events_examined, 0, [&] { query_counters().events_examined.fetch_add(1); }},
      {"the write queue", Family::write_queue, 0, [&] { write_queue().fetch_add(1); }},
      {"signature batches", Family::signature_batches, 0, [&] { signature_counters().batches.fetch_add(1); }},
      {"signatures batched", Family::signatures_batched, 0, [&] { signature_counters().batched.fetch_add(1); }},
      {"the merge phase", Family::writer_phases, 7, [&] { PhaseGuard g(WriterPhase::merge); }},
      {"the forget phase", Family::writer_phases, 0, [&] { auto g = begin_phase(WriterPhase::forget); }},
      {"open reads of bodies", Family::lmdb_open_reads, 1, [&] { reader_stats(1).open_reads.fetch_add(1); }},
      {"dead readers of main", Family::lmdb_dead_readers_freed, 0,
       [&] { reader_stats(0).dead_readers_freed.fetch_add(1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FamilyInfo& info = family_info(c.family);
    const size_t labels = std::max<size_t>(info.values.size(), 1);
    std::vector<double> before;
    for (size_t i = 0; i < labels; ++i) before.push_back(m.sample(c.family, i));
    c.update();
    for (size_t i = 0; i < labels; ++i)
      EXPECT_EQ(m.sample(c.family, i) - before[i], i == c.label ? 1 : 0) << "label " << i;
  }

  const PairSample req = m.pair(Family::req);
  relay_counters().reqs.add(1500ms);
  EXPECT_EQ(m.pair(Family::req).count, req.count + 1);
  EXPECT_EQ(m.pair(Family::req).micros, req.micros + 1'500'000);
  const PairSample writes = m.pair(Family::write);
  const auto t = MonoClock::now();
  count_write(t - 2s, t);
  EXPECT_EQ(m.pair(Family::write).count, writes.count + 1);
  EXPECT_EQ(m.pair(Family::write).micros, writes.micros + 2'000'000);
  EXPECT_EQ(m.histogram(Family::write_latency)->count.load(), m.pair(Family::write).count)
      << "the same writes, timed in both";
  EXPECT_EQ(m.histogram(Family::commit), &commit_seconds());
  EXPECT_EQ(m.histogram(Family::write_prefetch), &write_prefetch_seconds());
  EXPECT_EQ(m.histogram(Family::events), nullptr);

  // Rendered families aren't stored here.
  for (const FamilyInfo& f : kFamilies) {
    if (f.rendered) {
      EXPECT_EQ(m.sample(f.family), 0) << f.name;
    }
  }
}

TEST(MetricsRegistry, TheLongestPhaseIsTakenOnceAndTheWriterReadsAsWaitingBetweenPhases) {
  (void)take_longest_phase();
  {
    auto g = begin_phase(WriterPhase::expiry);
    EXPECT_EQ(metrics().writer.current(), static_cast<uint8_t>(WriterPhase::expiry));
  }
  EXPECT_EQ(metrics().writer.current(), 0);
  EXPECT_EQ(metrics().sample(Family::writer_busy), 0) << "waiting for work";
  auto longest = take_longest_phase();
  ASSERT_TRUE(longest.has_value());
  EXPECT_EQ(longest->phase, WriterPhase::expiry);
  EXPECT_FALSE(take_longest_phase().has_value()) << "emptied by the take";
  EXPECT_EQ(phase_name(static_cast<WriterPhase>(9)), "idle");
}

// ---- init_metrics ----

// Threads of this process named `name`.
int threads_named(const std::string& name) {
  const std::vector<std::string> names = test::thread_names();
  return static_cast<int>(std::count(names.begin(), names.end(), name));
}

// Threads of this process, named or not yet.
size_t thread_count() {
  size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) n += task.is_directory();
  return n;
}

TEST(InitMetrics, StartsTheWritersWatchThreadOnceHoweverOftenAndConcurrentlyItIsCalled) {
  EXPECT_EQ(threads_named("writer-watch"), 0) << "nothing started before the first call";
  // A sanitizer's runtime may start a thread of its own at the process's first thread
  // start (TSan does): have that happen before counting.
  pid_t first = 0;
  std::thread([&] { first = ::gettid(); }).join();
  // Joined, a thread is still listed in /proc until the kernel has reaped it:
  // counted then, it would stand for the watch thread.
  const std::string first_task = "/proc/self/task/" + std::to_string(first);
  for (int i = 0; i < 30000 && std::filesystem::exists(first_task); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_FALSE(std::filesystem::exists(first_task)) << "a joined thread is never reaped";
  const size_t before = thread_count();
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) callers.emplace_back([] { init_metrics(); });
  for (auto& t : callers) t.join();
  init_metrics();
  // One thread more once the callers are gone, whether or not it has named
  // itself yet.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (thread_count() != before + 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(thread_count(), before + 1);
  // The thread names itself as it starts.
  while (threads_named("writer-watch") == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(threads_named("writer-watch"), 1);
  init_metrics();
  EXPECT_EQ(thread_count(), before + 1) << "a later call started another";
}

}  // namespace
}  // namespace kavro
