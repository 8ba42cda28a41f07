// The index sweep of a large deletion and the deletion filter's catch-up.
//
// Sweep: a store of notes by many authors (default 1,000,000 events; set
// KAVRO_SWEEP_EVENTS, e.g. 5000000, and KAVRO_SWEEP_PLAN for the plan's
// size) and a plan of every event of a fifth of the authors. Each case sweeps
// a fresh copy chunk by chunk as the deletion worker does (one committed
// transaction a chunk), with and without read-ahead, cold (the data files
// dropped from the page cache with posix_fadvise DONTNEED) and warm. It
// reports the time of each stage, the swept entries per second and, as the
// floor measured in the same state, a plain read-only walk of the same seven
// tables.
//
// Catch-up: N deletions (kind 5) stored with their kinds entries; the catch-up
// from an empty filter, beside the floor of one walk of the kinds values
// alone, and the earlier way (every batch walking from the start and passing
// over what it handled) as the reference.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_store.h"
#include "deletion/filter/filter.h"
#include "deletion/pending/pending_deletion.h"
#include "deletion/purge/sweep.h"
#include "memtable/memtable.h"
#include "memtable/walks.h"
#include "record/record.h"
#include "store/deletion_catch_up.h"
#include "store/store.h"
#include "support/store_access.h"
#include "tables/tables.h"

namespace {
namespace sweep_bench {

using namespace kavro;
using namespace kavro::bench;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kMapSize = uint64_t{64} << 30;
constexpr uint32_t kNow = 1'800'000'000;
constexpr uint64_t kAuthors = 5000;
constexpr uint64_t kChunk = 20'000;
constexpr size_t kBatch = 10'000;

uint64_t env_number(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v ? std::strtoull(v, nullptr, 10) : fallback;
}

// 64 hex digits: `mark`, then n.
std::string hex64(uint64_t n, char mark) { return mark + fmt::format("{:063x}", n); }

// A note with a few tags; the ids are unique, the signatures made up (the
// store doesn't check them).
std::string note(uint64_t i) {
  Event e;
  e.id = hex64(i + 1, 'e');
  e.pubkey = hex64(i % kAuthors, 'a');
  e.sig = std::string(128, '5');
  e.created_at = kNow - 10'000'000 + i * 7 % 10'000'000;
  e.kind = i % 10 == 0 ? 7 : 1;
  e.tags = {{"t", "topic" + std::to_string(i % 300)}, {"p", hex64(i * 31 % kAuthors, 'a')}};
  if (i % 3 == 0) e.tags.push_back({"e", hex64(i / 3 + 1, 'e')});
  e.content = "note number " + std::to_string(i) + " with a little text to read";
  return Record::encode(e, kNoAnalysis);
}

void drop_from_cache(const fs::path& dir) {
  for (const fs::path& f : {dir / "data.mdb", dir / "bodies" / "data.mdb"}) {
    int fd = ::open(f.c_str(), O_RDONLY);
    if (fd < 0) continue;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

void read_into_cache(const fs::path& dir) {
  std::vector<char> buf(1 << 20);
  for (const fs::path& f : {dir / "data.mdb", dir / "bodies" / "data.mdb"}) {
    int fd = ::open(f.c_str(), O_RDONLY);
    if (fd < 0) continue;
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
    ::close(fd);
  }
}

// The seeded store, built once: its directory and the plan.
struct Seed {
  fs::path dir;
  std::shared_ptr<const SeqSet> plan;
  uint64_t events = 0;
  ~Seed() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Seed& seed() {
  static Seed s = [] {
    Seed out;
    out.events = env_number("KAVRO_SWEEP_EVENTS", 1'000'000);
    const uint64_t plan_size = env_number("KAVRO_SWEEP_PLAN", out.events / 5);
    std::string tmpl = "/tmp/kavro-sweep-seed-XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    out.dir = tmpl;
    auto store = open_bench_store(out.dir, kMapSize);
    const auto start = Clock::now();
    SeqSet plan;
    // Every event of the first authors, as many as the plan's size asks.
    const uint64_t planned_authors = std::max<uint64_t>(1, plan_size * kAuthors / std::max<uint64_t>(1, out.events));
    for (uint64_t i = 0; i < out.events; i += kBatch) {
      WriteTxn w = or_die(store->begin_write(), "a write transaction");
      std::vector<uint64_t> removed;
      for (uint64_t j = i; j < std::min(out.events, i + kBatch); ++j) {
        const std::string r = note(j);
        InsertOutcome o = store->insert(w, r, nullptr, kNow, removed);
        if (o.code != InsertOutcome::stored) {
          std::fprintf(stderr, "sweep bench: event %llu not stored: %d (%d)\n", static_cast<unsigned long long>(j),
                       static_cast<int>(o.code), o.lmdb_code);
          std::abort();
        }
        if (j % kAuthors < planned_authors) plan.insert(o.seq);
      }
      or_die(w.commit(), "a commit");
      or_die(store->memtable().merge_all(*store->envs, store->tables), "a merge");
    }
    std::fprintf(stderr, "sweep bench: %llu events stored in %.1fs, plan of %llu\n",
                 static_cast<unsigned long long>(out.events), seconds(Clock::now() - start),
                 static_cast<unsigned long long>(plan.size()));
    out.plan = std::make_shared<const SeqSet>(std::move(plan));
    return out;
  }();
  return s;
}

// A plain read of every entry of the seven tables, one byte of each value.
double floor_walk(Store& store, uint64_t& entries) {
  const auto start = Clock::now();
  auto txn = or_die(store.begin_read(), "a read");
  unsigned sink = 0;
  entries = 0;
  for (TableId id : {TableId::ids, TableId::created, TableId::kinds, TableId::authors, TableId::author_kinds,
                     TableId::tags, TableId::facets}) {
    auto c = or_die(txn.open_cursor(store.tables.get(id)), "a cursor");
    for (auto e = or_die(c.first(), "first"); e; e = or_die(c.next(), "next")) {
      sink += static_cast<unsigned char>(e->value[0]);
      ++entries;
    }
  }
  benchmark::DoNotOptimize(sink);
  return seconds(Clock::now() - start);
}

void BM_Sweep(benchmark::State& state) {
  const bool read_ahead = state.range(0) != 0;
  const bool cold = state.range(1) != 0;
  Seed& s = seed();
  for (auto _ : state) {
    std::string tmpl = "/tmp/kavro-sweep-case-XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    const fs::path dir = tmpl;
    fs::copy(s.dir, dir, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    double floor_s = 0;
    uint64_t floor_entries = 0;
    std::map<std::string, double> stage_s;
    uint64_t swept_entries = 0, chunks = 0;
    // Pages this process has mapped stay in the cache: the cold cases drop
    // the files while no store is open.
    {
      if (cold) drop_from_cache(dir);
      else read_into_cache(dir);
      auto store = open_bench_store(dir, kMapSize);
      floor_s = floor_walk(*store, floor_entries);
    }
    {
      if (cold) drop_from_cache(dir);
      auto store = open_bench_store(dir, kMapSize);
      store->deletions().set_matcher(
          PendingMatcher::build({std::make_shared<const Spec>(Spec{1, *s.plan->max() + 1, SeqsTarget{s.plan}})}));
      store->guards().set_sweeping(s.plan);
      SweepState sweep(Stage::undoing_from(std::nullopt), s.plan, read_ahead ? store : nullptr);
      const auto all = Clock::now();
      while (sweep.stage.kind != Stage::Kind::done) {
        const Stage::Kind kind = sweep.stage.kind;
        const uint64_t table = sweep.stage.table;
        const auto start = Clock::now();
        or_die(store->memtable().merge_all(*store->envs, store->tables), "a merge");
        WriteTxn w = or_die(store->begin_write(), "a write transaction");
        std::vector<uint64_t> removed;
        const uint64_t before = sweep.examined;
        or_die(Sweep::run_chunk(sweep, *store, w, kChunk, kNow, removed), "a chunk");
        or_die(w.commit(), "a commit");
        const double took = seconds(Clock::now() - start);
        ++chunks;
        if (kind == Stage::Kind::undoing) stage_s["undoing"] += took;
        else if (kind == Stage::Kind::removing_records) stage_s["removing"] += took;
        else if (table < kSweepTables) {
          stage_s["sweeping"] += took;
          stage_s[fmt::format("t{}", table)] += took;
          if (sweep.stage.kind == Stage::Kind::sweeping_table) swept_entries += sweep.examined - before;
        }
      }
      state.SetIterationTime(seconds(Clock::now() - all));
      store->guards().set_sweeping(nullptr);
    }
    state.counters["undo_s"] = stage_s["undoing"];
    state.counters["sweep_s"] = stage_s["sweeping"];
    state.counters["remove_s"] = stage_s["removing"];
    state.counters["swept_entries"] = static_cast<double>(swept_entries);
    state.counters["sweep_entries_per_s"] = static_cast<double>(swept_entries) / stage_s["sweeping"];
    state.counters["floor_entries_per_s"] = static_cast<double>(floor_entries) / floor_s;
    state.counters["undo_events_per_s"] = static_cast<double>(s.plan->size()) / stage_s["undoing"];
    state.counters["chunks"] = static_cast<double>(chunks);
    std::string tables;
    for (uint64_t t = 0; t < kSweepTables; ++t) tables += fmt::format(" t{} {:.2f}s", t, stage_s[fmt::format("t{}", t)]);
    std::fprintf(stderr, "sweep %s, %s:%s\n", read_ahead ? "with read-ahead" : "without read-ahead",
                 cold ? "cold" : "warm", tables.c_str());
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
}
BENCHMARK(BM_Sweep)
    ->ArgNames({"read_ahead", "cold"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// ---- the deletion filter's catch-up ----

// The earlier catch-up walk: every batch from the first value, passing over
// those up to the last one handled; the values it read.
uint64_t rescanning_walk(Store& store) {
  const std::string key = kind_key(5);
  std::optional<std::string> last;
  uint64_t read = 0;
  while (true) {
    auto txn = or_die(store.begin_read(), "a read");
    size_t handled = 0;
    bool more = false;
    or_die(scan_values(txn, txn.memtable_view(), store.tables.kinds, key, false, [&](std::string_view v) {
             ++read;
             if (last && v <= std::string_view(*last)) return true;
             if (handled == 10'000) {
               more = true;
               return false;
             }
             ++handled;
             last.emplace(v);
             return true;
           }),
           "a walk");
    if (!more) return read;
  }
}

void BM_CatchUp(benchmark::State& state) {
  const uint64_t n = static_cast<uint64_t>(state.range(0));
  ScratchStore s("catch-up", kMapSize);
  Store& store = *s.store;
  for (uint64_t i = 0; i < n; i += kBatch) {
    WriteTxn w = or_die(store.begin_write(), "a write transaction");
    for (uint64_t seq = i + 1; seq <= std::min(n, i + kBatch); ++seq) {
      Event e;
      e.id = hex64(seq, 'd');
      e.pubkey = hex64(seq % kAuthors, 'a');
      e.sig = std::string(128, '5');
      e.created_at = kNow - seq % 100'000;
      e.kind = 5;
      e.tags = {{"e", hex64(seq, 'e')}};
      or_die(w.txn().put(store.tables.events, key_view(native_key(seq)), Record::encode(e, kNoAnalysis)), "a put");
      store.memtable().put(2, kind_key(5), IndexValue{static_cast<uint32_t>(e.created_at), seq}.encode(),
                           w.commit_number());
    }
    or_die(w.commit(), "a commit");
    or_die(store.memtable().merge_all(*store.envs, store.tables), "a merge");
  }
  for (auto _ : state) {
    // The floor: the kinds values in one walk, no records read.
    auto start = Clock::now();
    uint64_t values = 0;
    {
      auto txn = or_die(store.begin_read(), "a read");
      or_die(scan_values(txn, txn.memtable_view(), store.tables.kinds, kind_key(5), false, [&](std::string_view) {
               ++values;
               return true;
             }),
             "a walk");
    }
    const double floor_s = seconds(Clock::now() - start);

    StoreTestAccess::set_deletion_filter(store, std::make_shared<DeletionFilter>(), 1);
    start = Clock::now();
    const uint64_t added = or_die(drain_deletion_kinds(store), "the catch-up");
    const double took = seconds(Clock::now() - start);
    state.SetIterationTime(took);

    // The reference, where it ends in reasonable time.
    double rescan_s = 0;
    uint64_t rescan_reads = 0;
    if (n <= 1'000'000) {
      start = Clock::now();
      rescan_reads = rescanning_walk(store);
      rescan_s = seconds(Clock::now() - start);
    }
    state.counters["deletions_per_s"] = static_cast<double>(added) / took;
    state.counters["floor_walk_s"] = floor_s;
    state.counters["floor_values"] = static_cast<double>(values);
    state.counters["rescanning_walk_s"] = rescan_s;
    state.counters["rescanning_reads"] = static_cast<double>(rescan_reads);
  }
}
BENCHMARK(BM_CatchUp)
    ->ArgName("deletions")
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace sweep_bench
}  // namespace
