// The online repack of "main" and of "bodies" under a steady write load: a
// thread stores a batch of 100 events every 10 ms through the records writer,
// as the writer thread does. Reported: the repack's total time, the writer's
// two waits (while the journal starts, and the pause that finishes), and the
// batches' p50/p99 time while the copy runs against the same load idle.
// The store holds KAVRO_REPACK_BENCH_EVENTS events (default 200,000) first.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/fail_point.h"
#include "bench_store.h"
#include "memtable/memtable.h"
#include "record/record.h"
#include "repack/repack.h"
#include "store/store.h"
#include "support/store_access.h"

namespace {
namespace repack_bench {

using namespace kavro;
using namespace kavro::bench;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kMap = uint64_t{16} << 30;

std::string hex(std::mt19937_64& rng, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += digits[rng() % 16];
  return s;
}

struct Load {
  std::mt19937_64 rng{7};
  std::vector<std::string> authors;
  uint64_t made = 0;
  Load() {
    for (int i = 0; i < 2000; ++i) authors.push_back(hex(rng, 64));
  }
  std::string next() {
    Event ev;
    ev.id = hex(rng, 64);
    ev.pubkey = authors[rng() % authors.size()];
    ev.sig = hex(rng, 128);
    ev.created_at = 1700000000 + made++;
    ev.kind = 1;
    ev.tags.push_back({"p", authors[rng() % authors.size()]});
    ev.tags.push_back({"t", "bench"});
    ev.content = "a note of the repack benchmark, number " + std::to_string(made) + std::string(rng() % 600, 'x');
    return Record::encode(ev, kNoAnalysis);
  }
};

// One batch through the records writer; its time in seconds.
double batch(Store& store, Load& load, size_t n) {
  const auto t0 = Clock::now();
  WriteTxn w = or_die(store.begin_batch_txn(), "a batch");
  std::vector<uint64_t> removed;
  for (size_t i = 0; i < n; ++i) {
    const std::string r = load.next();
    if (store.insert(w, r, nullptr, 1800000000, removed).code != InsertOutcome::stored) std::abort();
  }
  or_die(w.commit(), "a commit");
  return seconds(Clock::now() - t0);
}

// The writer's wait while the journal starts, from the repack's fail points.
std::atomic<int64_t> g_held_at{0}, g_released_at{0};
int journal_points(const char* where) {
  const int64_t now = Clock::now().time_since_epoch().count();
  if (std::strcmp(where, "repack.journal_held") == 0) g_held_at = now;
  if (std::strcmp(where, "repack.journal_released") == 0) g_released_at = now;
  return 0;
}

void BM_RepackUnderWrites(benchmark::State& state) {
  const bool bodies = state.range(0) != 0;
  const char* n_env = std::getenv("KAVRO_REPACK_BENCH_EVENTS");
  const uint64_t events = n_env && *n_env ? std::strtoull(n_env, nullptr, 10) : 200000;
  for (auto _ : state) {
    ScratchStore s("repack-bench", kMap);
    Store& store = *s.store;
    StoreTestAccess::set_dir(store, s.dir.string());
    Load load;
    for (uint64_t i = 0; i < events; i += 5000) batch(store, load, 5000);
    or_die(store.memtable().merge_all(*store.envs, store.tables), "a merge");

    std::mutex mu;
    std::vector<double> idle, during;
    std::atomic<int> phase{0};  // 0 idle, 1 repacking, 2 stop
    std::thread writer([&] {
      auto next = Clock::now();
      while (phase.load() != 2) {
        const double took = batch(store, load, 100);
        {
          std::lock_guard lock(mu);
          (phase.load() == 0 ? idle : during).push_back(took);
        }
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
      }
    });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    fail_point_hook().store(&journal_points);
    phase = 1;
    const auto t0 = Clock::now();
    auto r = repack_start(store, bodies, 4, nullptr);
    const double total = seconds(Clock::now() - t0);
    phase = 2;
    writer.join();
    fail_point_hook().store(nullptr);
    if (!r) {
      state.SkipWithError(r.error().one_line().c_str());
      break;
    }
    state.SetIterationTime(total);
    state.counters["before_MB"] = static_cast<double>(r->before) / 1e6;
    state.counters["after_MB"] = static_cast<double>(r->after) / 1e6;
    state.counters["journal_start_wait_ms"] = static_cast<double>(g_released_at - g_held_at) / 1e6;
    state.counters["pause_ms"] = std::chrono::duration<double, std::milli>(r->paused).count();
    state.counters["batch_p50_idle_us"] = quantile_us(idle, 0.5);
    state.counters["batch_p99_idle_us"] = quantile_us(idle, 0.99);
    state.counters["batch_p50_repack_us"] = quantile_us(during, 0.5);
    state.counters["batch_p99_repack_us"] = quantile_us(during, 0.99);
    state.counters["batches_repack"] = static_cast<double>(during.size());
  }
}
BENCHMARK(BM_RepackUnderWrites)->Arg(0)->Arg(1)->ArgName("bodies")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace repack_bench
}  // namespace
