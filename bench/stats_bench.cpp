// The status document under 1,000 concurrent pollers for 10 s
// (KAVRO_BENCH_STATS_SECONDS to change it), each polling again 50 ms after
// its answer, on a store of 20,000 events: polls answered, store reads (the
// document rendered, about one a second), p50/p99 answer time and the
// blocking-pool threads the run added. Beside it, in the same run, the
// reference of every poll going to the blocking pool for read_stats, as if
// there were no fresh slot and no refresh turn.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/unix_now.h"
#include "bench_store.h"
#include "base/text.h"
#include "event/event.h"
#include "landing/stats.h"
#include "landing/stats_poll.h"
#include "record/record.h"
#include "relay/counters.h"
#include "runtime/async.h"
#include "store/store.h"

namespace {
namespace stats_bench {

using namespace kavro;
using Clock = std::chrono::steady_clock;

constexpr size_t kPollers = 1000;
constexpr size_t kEvents = 20'000;
constexpr auto kPause = std::chrono::milliseconds(50);

// Unset, zero, negative or non-numeric values all fall back to 10, because atoll gives 0 for text
// that doesn't start with a number; "30" gives 30 s.
std::chrono::seconds run_time() {
  const char* v = getenv("KAVRO_BENCH_STATS_SECONDS");
  return std::chrono::seconds(v && atoll(v) > 0 ? atoll(v) : 10);
}

// The process's threads now, from /proc/self/status.
long thread_count() {
  std::ifstream in("/proc/self/status");
  std::string line;
  // substr(8) cuts the eight characters of "Threads:", and stol skips the blanks before the
  // number. Without such a line the count is 0.
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  return 0;
}

// Seeded on the first call and kept until the process exits, so both benchmarks poll the same
// events.
bench::ScratchStore& data() {
  static std::unique_ptr<bench::ScratchStore> d = [] {
    auto d = std::make_unique<bench::ScratchStore>("stats-bench", uint64_t{2} << 30);
    std::vector<uint64_t> removed;
    WriteTxn w = bench::or_die(d->store->begin_write(), "a write transaction");
    // One day back: the events are a second apart and span 20,000 s, less than 86,400, so none is
    // dated in the future.
    const uint32_t base = unix_now() - 86400;
    for (size_t i = 0; i < kEvents; ++i) {
      Event e;
      // 500 authors with 40 events each: events 0, 500 and 1000 share the key ending in 1.
      e.pubkey = fmt::format("{:064x}", i % 500 + 1);
      e.created_at = base + static_cast<uint32_t>(i);
      e.kind = 1;
      e.content = "note " + std::to_string(i);
      // The id hashes the fields set above, so it has to come after them; the signature is not
      // part of it.
      e.id = to_hex(e.compute_id());
      e.sig = std::string(128, '0');
      if (d->store->insert(w, Record::encode(e, kNoAnalysis), nullptr, unix_now(), removed).code ==
          InsertOutcome::error)
        std::abort();
    }
    bench::or_die(w.commit(), "a commit");
    return d;
  }();
  return *d;
}

// Totals of one run; polls includes the failed ones.
struct Run {
  uint64_t polls = 0;
  uint64_t failed = 0;
  uint64_t renderings = 0;
  double seconds = 0;
  double p50_us = 0, p99_us = 0;
  long threads_added = 0;
};

// One simulated client. It has at most one poll in flight, and only it writes to its latencies, so
// that vector needs no lock; failed is shared by the pollers and therefore atomic.
Awaitable<void> poller(Runtime& rt, std::shared_ptr<Store> store, std::shared_ptr<StatsCache> cache, bool direct,
                       Clock::time_point until, std::shared_ptr<std::vector<double>> latencies,
                       std::shared_ptr<std::atomic<uint64_t>> failed) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (Clock::now() < until) {
    const auto start = Clock::now();
    bool ok = false;
    if (direct) {
      auto read = [store, cache] { return read_stats(*store, *cache); };
      auto blocking = run_blocking(rt, std::move(read));
      auto r = co_await std::move(blocking);
      // The outer result and the value inside it must both hold for the poll to count as answered.
      ok = r && *r;
    } else {
      auto poll = poll_stats(rt, store, cache);
      auto r = co_await std::move(poll);
      ok = r && *r;
    }
    // Failed polls are timed too, so they weigh in the percentiles.
    latencies->push_back(bench::seconds(Clock::now() - start));
    if (!ok) ++*failed;
    // The pause starts after the answer, which caps the load at 1000 / 0.05 s = 20,000 polls a
    // second; slower answers lower it.
    timer.expires_after(kPause);
    auto pause = timer.async_wait(asio::use_awaitable);
    co_await std::move(pause);
  }
}

// Each run builds its own runtime and cache, so neither mode starts with the other's threads or
// rendered document.
Run run(bool direct) {
  bench::ScratchStore& d = data();
  auto rt = std::move(Runtime::build()).value();
  RelayCounters counters;
  auto cache = std::make_shared<StatsCache>(counters);
  cache->mark_start();
  // Taken once the runtime exists, so threads it has already started are not counted as added.
  const long threads_before = thread_count();
  const auto start = Clock::now(), until = start + run_time();
  auto failed = std::make_shared<std::atomic<uint64_t>>(0);
  std::vector<std::shared_ptr<std::vector<double>>> latencies;
  std::vector<std::future<void>> done;
  for (size_t i = 0; i < kPollers; ++i) {
    latencies.push_back(std::make_shared<std::vector<double>>());
    done.push_back(asio::co_spawn(make_strand(*rt), poller(*rt, d.store, cache, direct, until, latencies.back(), failed),
                                  asio::use_future));
  }
  long threads_peak = threads_before;
  // This thread only samples, every 100 ms; a shorter peak between two samples can be missed.
  while (Clock::now() < until) {
    threads_peak = std::max(threads_peak, thread_count());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Waits for each poller and rethrows what it threw. After this nothing writes the latencies, so
  // they can be merged below.
  for (auto& f : done) f.get();
  threads_peak = std::max(threads_peak, thread_count());
  Run r;
  // Includes the tail past the deadline, when the last answers and pauses finish; the per-second
  // rate divides by this.
  r.seconds = bench::seconds(Clock::now() - start);
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l->begin(), l->end());
  r.polls = all.size();
  r.failed = *failed;
  r.renderings = cache->renderings();
  r.p50_us = bench::quantile_us(all, 0.50);
  r.p99_us = bench::quantile_us(all, 0.99);
  r.threads_added = threads_peak - threads_before;
  rt->shutdown();
  return r;
}

void report(benchmark::State& state, const Run& r) {
  state.counters["polls"] = static_cast<double>(r.polls);
  state.counters["failed"] = static_cast<double>(r.failed);
  state.counters["store_reads"] = static_cast<double>(r.renderings);
  state.counters["store_reads_per_s"] = static_cast<double>(r.renderings) / r.seconds;
  state.counters["p50_us"] = r.p50_us;
  state.counters["p99_us"] = r.p99_us;
  state.counters["threads_added"] = static_cast<double>(r.threads_added);
}

void BM_Stats1000PollersFreshSlotAndRefreshTurn(benchmark::State& state) {
  data();
  for (auto _ : state) report(state, run(false));
}
// One iteration is a whole run. Real time is used because the calling thread mostly sleeps.
BENCHMARK(BM_Stats1000PollersFreshSlotAndRefreshTurn)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Stats1000PollersReferenceEveryPollOnThePool(benchmark::State& state) {
  data();
  for (auto _ : state) report(state, run(true));
}
BENCHMARK(BM_Stats1000PollersReferenceEveryPollOnThePool)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace stats_bench
}  // namespace
