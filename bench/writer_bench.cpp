// The writer: the sustained rate of events stored through the writer thread
// at batch sizes 1, 100, 1,000 and 10,000 (the memtable merges the batches
// cause are timed with them), beside the floor of plain LMDB puts of the same
// bytes measured in the same run; resident memory after opening an empty and
// a filled database; and the bytes written to disk per event, checkpoint on
// close included.
//
// The events are a relay's usual mix (notes with tags, reactions,
// replaceables with several versions per author, a few deletions), signed
// and encoded once before anything is timed and shared by every case.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/unix_now.h"
#include "bench_util.h"
#include "writer_mix.h"
#include "base/text.h"
#include "event/event.h"
#include "key/key.h"
#include "record/record.h"
#include "store/index_entries.h"
#include "store/store.h"
#include "tables/tables.h"
#include "writer/writer.h"

namespace {
namespace writer_bench {

using namespace kavro;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kMapSize = uint64_t{8} << 30;
constexpr size_t kPoolEvents = 20'000;
constexpr size_t kAuthors = 200;
// One commit per event is slow enough that a part of the pool tells as much.
constexpr size_t kSingleEvents = 3'000;

// ---------------------------------------------------------------------------
// The events

struct Pool {
  std::vector<SharedRecord> records;
  uint64_t record_bytes = 0;
  std::map<uint16_t, uint64_t> kinds;
};

// The mix is bench::EventMix's, 200 authors, signed, about two days old.
Pool make_pool() {
  const auto t0 = Clock::now();
  bench::EventMix mix({.authors = kAuthors, .first_created_at = unix_now() - 2 * 86400});
  Pool pool;
  pool.records.reserve(kPoolEvents);
  for (size_t i = 0; i < kPoolEvents; ++i) {
    const Event e = mix.next();
    ++pool.kinds[e.kind];
    auto rec = std::make_shared<const std::string>(Record::encode(e, kNoAnalysis));
    pool.record_bytes += rec->size();
    pool.records.push_back(std::move(rec));
  }
  std::fprintf(stderr, "writer_bench: %zu events signed and encoded in %.1fs (kinds:", pool.records.size(),
               std::chrono::duration<double>(Clock::now() - t0).count());
  for (auto [k, n] : pool.kinds) std::fprintf(stderr, " %u:%llu", k, static_cast<unsigned long long>(n));
  std::fprintf(stderr, ")\n");
  return pool;
}

const Pool& pool() {
  static const Pool p = make_pool();
  return p;
}

size_t events_for(size_t batch) { return batch == 1 ? kSingleEvents : kPoolEvents; }

// ---------------------------------------------------------------------------
// Scratch directories, memory and I/O counters

struct ScratchDir {
  fs::path path;
  ScratchDir() {
    std::string t = "/tmp/kavro-wbench-XXXXXX";
    if (!mkdtemp(t.data())) std::abort();
    path = t;
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

using kavro::bench::resident_bytes;

using kavro::bench::IoCounters;
using kavro::bench::read_io;

std::shared_ptr<Store> open_store(const fs::path& dir) {
  auto s = Store::open(dir.string(), kMapSize, StoreSettings{}, Store::OpenMode::writable);
  if (!s) {
    std::fprintf(stderr, "writer_bench: opening the store: %s\n", s.error().message().c_str());
    std::abort();
  }
  return std::move(s).value();
}

// ---------------------------------------------------------------------------
// Through the writer

// The calling thread's CPU time.
std::chrono::nanoseconds thread_cpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Holds the writer in its ranking turn, which follows every batch, while the
// next batch is queued, so that each batch holds exactly the writes sent for
// it. The time of a batch is the writer's whole pass, from leaving one turn
// to entering the next: the loop, the batch, its commit and the merge turn
// that follows it. The writer thread's CPU time over those passes shows how
// much of them it spent waiting.
class BatchGate : public RankingTurn {
 public:
  LmdbResult<bool> step(Store& store) override {
    const auto arrived = Clock::now();
    const auto cpu = thread_cpu();
    std::unique_lock l(mu_);
    if (held_ > 0) {
      passes_.push_back(arrived - left_);
      cpu_ += cpu - left_cpu_;
    }
    ++held_;
    cv_.notify_all();
    for (;;) {
      cv_.wait(l, [&] { return go_ || open_for_good_ || task_; });
      if (!task_) break;
      // Work handed in while the writer is held runs here, on the writer thread.
      auto task = std::move(task_);
      task_ = nullptr;
      l.unlock();
      const auto t0 = Clock::now();
      const auto c0 = thread_cpu();
      task(store);
      const auto took = Clock::now() - t0;
      const auto task_cpu = thread_cpu() - c0;
      l.lock();
      task_took_ = took;
      cpu_ += task_cpu;
      task_done_ = true;
      cv_.notify_all();
    }
    go_ = false;
    left_cpu_ = thread_cpu();
    left_ = Clock::now();
    return false;
  }
  // While the writer is held: runs `task` on the writer thread and returns how
  // long it took. Its CPU time counts with the passes'.
  Clock::duration run_on_writer(std::function<void(Store&)> task) {
    std::unique_lock l(mu_);
    task_ = std::move(task);
    task_done_ = false;
    cv_.notify_all();
    cv_.wait(l, [&] { return task_done_; });
    return task_took_;
  }
  // Waits until the writer has been held `n` times.
  void wait_held(uint64_t n) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return held_ >= n; });
  }
  void release() {
    std::lock_guard g(mu_);
    go_ = true;
    cv_.notify_all();
  }
  void open_for_good() {
    std::lock_guard g(mu_);
    open_for_good_ = true;
    cv_.notify_all();
  }
  std::vector<Clock::duration> passes() {
    std::lock_guard g(mu_);
    return passes_;
  }
  std::chrono::nanoseconds cpu() {
    std::lock_guard g(mu_);
    return cpu_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t held_ = 0;
  bool go_ = false, open_for_good_ = false;
  std::function<void(Store&)> task_;
  bool task_done_ = false;
  Clock::duration task_took_{};
  Clock::time_point left_{};
  std::chrono::nanoseconds left_cpu_{}, cpu_{};
  std::vector<Clock::duration> passes_;
};

struct Outcomes {
  std::atomic<uint64_t> answered{0}, stored{0}, errors{0};
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct WriterRun {
  std::vector<Clock::duration> batches;
  Clock::duration final_merge{};
  std::chrono::nanoseconds writer_cpu{};
  Clock::duration stop{};  // the stop sequence, nothing left to merge
  uint64_t answered = 0, stored = 0, errors = 0;
  uint64_t merge_turns = 0;        // between the batches
  double merge_seconds = 0;        // those turns' and the final merge's
  uint64_t slots_at_end = 0;       // memtable value slots the final merge found
  // The whole timed work: the batches with the merge turns that follow them,
  // and the final merge.
  Clock::duration sustained() const {
    Clock::duration total = final_merge;
    for (auto d : batches) total += d;
    return total;
  }
};

// The open layer's size at which a merge starts after a batch. The writer's
// default (1,500,000) is some 90,000 events of this mix, more than a case
// writes; a fifteenth of it puts each case through freezes and merge turns
// between batches as a long run goes through them.
constexpr uint64_t kBenchMergeSlots = 100'000;

// Writes the first `events` of the pool through a writer in batches of
// `batch`, merging between batches as the writer does; then merges what is
// left on the writer thread, timed, and stops the writer (filter save and the
// last checkpoint).
WriterRun run_writer(std::shared_ptr<Store> store, size_t events, size_t batch) {
  const Pool& p = pool();
  auto gate = std::make_shared<BatchGate>();
  auto outcomes = std::make_shared<Outcomes>();
  auto [writer, rx] = Writer::channel(store);
  WriterContext ctx;
  ctx.store = store;
  ctx.requests = rx;
  ctx.ranking = gate;
  ctx.limits.batch_merge_slots = kBenchMergeSlots;
  WriterJoin join;
  if (!Writer::start(std::move(ctx), join).ok()) std::abort();

  // The first pass ends in a ranking turn.
  uint64_t held = 1;
  gate->wait_held(held);
  WriterPhases& phases = writer_phases();
  const uint64_t turns_before = phases.count(WriterPhase::merge);
  const uint64_t merge_micros_before = phases.time_micros(WriterPhase::merge);
  for (size_t from = 0; from < events; from += batch) {
    for (size_t i = from; i < std::min(events, from + batch); ++i) {
      writer.send_write(p.records[i], WriteReply([outcomes](WriteResult r) {
                          if (!r.ok()) ++outcomes->errors;
                          else if (r->code == InsertOutcome::stored) ++outcomes->stored;
                          ++outcomes->answered;
                        }));
    }
    gate->release();
    gate->wait_held(++held);
  }
  WriterRun run;
  run.merge_turns = phases.count(WriterPhase::merge) - turns_before;
  run.merge_seconds = 1e-6 * static_cast<double>(phases.time_micros(WriterPhase::merge) - merge_micros_before);
  run.slots_at_end = store->memtable().newest_layer_keys();
  // What the stop sequence would merge, merged as its merge turn does.
  run.final_merge = gate->run_on_writer([](Store& s) {
    if (!s.memtable().merge_all(*s.envs, s.tables)) std::abort();
  });
  run.merge_seconds += seconds(run.final_merge);
  gate->open_for_good();
  const auto stopping = Clock::now();
  Writer::stop(writer, join);
  run.stop = Clock::now() - stopping;
  run.batches = gate->passes();
  run.writer_cpu = gate->cpu();
  run.answered = outcomes->answered;
  run.stored = outcomes->stored;
  run.errors = outcomes->errors;
  return run;
}

double quantile_ms(std::vector<Clock::duration> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return 1e3 * seconds(v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))]);
}

bool check_run(benchmark::State& state, const WriterRun& run, size_t events, size_t batch) {
  if (run.errors != 0 || run.answered != events || run.batches.size() != (events + batch - 1) / batch) {
    state.SkipWithError("the writer's answers or batches are not what was sent");
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// The floor: the same bytes as plain puts

struct FloorRun {
  Clock::duration took{};
  std::chrono::nanoseconds cpu{};
  uint64_t puts = 0;
};

// The events table and one put per index entry of each event, one
// transaction a batch, straight into LMDB: no ids, versions, deletions,
// memtable or records writer. Only the puts and commits are timed.
FloorRun run_floor(size_t events, size_t batch) {
  const Pool& p = pool();
  ScratchDir dir;
  fs::create_directories(dir.path / "bodies");
  auto envs = Environments::open(dir.path.string(), kMapSize);
  if (!envs) std::abort();
  auto bodies = (*envs)->add_bodies((dir.path / "bodies").string(), kMapSize);
  if (!bodies) std::abort();
  auto tables = open_tables(**envs, *bodies);
  if (!tables) std::abort();
  // The index entries as the preparing threads hand them over.
  std::vector<std::vector<IndexEntry>> entries(events);
  std::vector<uint32_t> created(events);
  {
    Store keys_of(*envs, *tables, *bodies);
    for (size_t i = 0; i < events; ++i) {
      auto v = Record::decode_header(*p.records[i]);
      if (!v) std::abort();
      entries[i] = index_entries(keys_of, *v);
      created[i] = v->created_at();
    }
  }
  FloorRun run;
  const auto t0 = Clock::now();
  const auto cpu0 = thread_cpu();
  for (size_t from = 0; from < events; from += batch) {
    auto txn = (*envs)->begin_write();
    if (!txn) std::abort();
    for (size_t i = from; i < std::min(events, from + batch); ++i) {
      if (!bench::put_plain(*txn, *tables, i + 1, *p.records[i], created[i], entries[i])) std::abort();
      run.puts += 1 + entries[i].size();
    }
    if (!Txn::commit(std::move(txn).value())) std::abort();
  }
  run.took = Clock::now() - t0;
  run.cpu = thread_cpu() - cpu0;
  return run;
}

// ---------------------------------------------------------------------------
// The sustained rate

// Events per second through the writer thread into a fresh store, the merges
// included: the batches, the merge turns between them and the final merge of
// what the batches left in the memtable. Beside it, in the same iteration,
// the floor's rate for the same events and batch size, and the ratio of the
// two (the machine may be shared: compare ratios, not rates across runs).
void BM_WriterBatch(benchmark::State& state) {
  const size_t batch = static_cast<size_t>(state.range(0));
  const size_t events = events_for(batch);
  pool();
  for (auto _ : state) {
    WriterRun run;
    {
      ScratchDir dir;
      run = run_writer(open_store(dir.path), events, batch);
    }
    if (!check_run(state, run, events, batch)) return;
    const FloorRun floor = run_floor(events, batch);
    const double total = seconds(run.sustained());
    state.SetIterationTime(total);
    const double rate = static_cast<double>(events) / total;
    const double floor_rate = static_cast<double>(events) / seconds(floor.took);
    state.counters["stored"] = static_cast<double>(run.stored);
    state.counters["writer_cpu_share"] = seconds(run.writer_cpu) / total;
    state.counters["merge_share"] = run.merge_seconds / total;
    state.counters["merge_turns"] = static_cast<double>(run.merge_turns);
    state.counters["final_merge_ms"] = 1e3 * seconds(run.final_merge);
    state.counters["slots_at_end"] = static_cast<double>(run.slots_at_end);
    // The filter save and the last checkpoint; untimed.
    state.counters["stop_ms"] = 1e3 * seconds(run.stop);
    state.counters["batch_p50_ms"] = quantile_ms(run.batches, 0.5);
    state.counters["batch_max_ms"] = quantile_ms(run.batches, 1.0);
    // CPU time per event, steadier than rates on a busy machine: the writer
    // thread's (the records writer's own is not in it) and the floor's.
    state.counters["writer_cpu_us"] = 1e6 * seconds(run.writer_cpu) / static_cast<double>(events);
    state.counters["floor_cpu_us"] = 1e6 * seconds(floor.cpu) / static_cast<double>(events);
    state.counters["floor_per_s"] = floor_rate;
    state.counters["floor_puts_per_event"] = static_cast<double>(floor.puts) / static_cast<double>(events);
    state.counters["vs_floor"] = rate / floor_rate;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * events));
}
BENCHMARK(BM_WriterBatch)->ArgName("batch")->Arg(1)->Arg(100)->Arg(1000)->Arg(10000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// Memory at open

// Resident memory after Store::open of an empty database (0) and of one
// holding the whole pool (1), and what the open added to it.
void BM_RssAtOpen(benchmark::State& state) {
  const bool filled = state.range(0) != 0;
  ScratchDir dir;
  if (filled) {
    WriterRun run = run_writer(open_store(dir.path), kPoolEvents, 1000);
    if (run.errors != 0) {
      state.SkipWithError("filling the database failed");
      return;
    }
  }
  malloc_trim(0);
  for (auto _ : state) {
    const size_t before = resident_bytes();
    auto store = open_store(dir.path);
    const size_t after = resident_bytes();
    state.counters["rss_MiB"] = static_cast<double>(after) / (1 << 20);
    state.counters["open_added_MiB"] = (static_cast<double>(after) - static_cast<double>(before)) / (1 << 20);
    state.PauseTiming();
    (void)store->close();
    store.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RssAtOpen)->ArgName("filled")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// Bytes written per event

// The bytes the process had written to storage (write_bytes; wchar, the
// bytes handed to write calls, where the kernel doesn't count those) from
// after the open to after the writer's stop sequence, which merges the
// memtable, saves the deletion filter and takes the last checkpoint.
void BM_DiskBytesPerEvent(benchmark::State& state) {
  const size_t batch = static_cast<size_t>(state.range(0));
  const Pool& p = pool();
  for (auto _ : state) {
    ScratchDir dir;
    auto store = open_store(dir.path);
    const IoCounters before = read_io();
    WriterRun run = run_writer(std::move(store), kPoolEvents, batch);
    const IoCounters after = read_io();
    if (!check_run(state, run, kPoolEvents, batch)) return;
    const double n = static_cast<double>(kPoolEvents);
    const bool wchar_only = !after.write_bytes_known || after.write_bytes == before.write_bytes;
    const double written = wchar_only ? static_cast<double>(after.wchar - before.wchar)
                                      : static_cast<double>(after.write_bytes - before.write_bytes);
    state.counters["bytes_per_event"] = written / n;
    state.counters["from_wchar"] = wchar_only ? 1 : 0;
    state.counters["wchar_per_event"] = static_cast<double>(after.wchar - before.wchar) / n;
    state.counters["record_bytes_per_event"] = static_cast<double>(p.record_bytes) / n;
  }
}
BENCHMARK(BM_DiskBytesPerEvent)->ArgName("batch")->Arg(100)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace writer_bench
}  // namespace
