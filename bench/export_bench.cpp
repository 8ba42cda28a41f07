// export (events/s) and salvage (MB/s of the records file) over a store of
// signed events, each beside its floor measured in the same run: a plain LMDB
// cursor walk of the records table that touches every byte of every value.
// The store is written just before, so its files are in the page cache: these
// are warm figures. KAVRO_BENCH_EXPORT_EVENTS sets the store's size (default
// 400,000 events, about 200 MB of records).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "bench_store.h"
#include "signed_notes.h"
#include "control/export.h"
#include "control/salvage.h"
#include "event/event.h"
#include "key/key.h"
#include "record/record.h"
#include "store/store.h"

namespace kavro::bench {
namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kMapSize = uint64_t{16} << 30;

size_t event_count() { return count_from_env("KAVRO_BENCH_EXPORT_EVENTS", 400'000); }

// The notes as records, without analysis.
std::vector<std::string> signed_records(size_t n) {
  std::vector<std::string> out(n);
  make_signed_notes(n, [&](size_t i, Event e) { out[i] = Record::encode(e, kNoAnalysis); });
  return out;
}

struct Database {
  std::filesystem::path dir;
  size_t events = 0;
  uint64_t record_bytes = 0;
  uint64_t file_bytes = 0;

  Database() {
    std::string tmpl = "/tmp/kavro-export-bench-XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    const auto records = signed_records(event_count());
    auto store = or_die(Store::open((dir / "db").string(), kMapSize, {}, Store::OpenMode::writable), "open");
    for (size_t at = 0; at < records.size(); at += 5000) {
      WriteTxn w = or_die(store->begin_write(), "write");
      std::vector<uint64_t> removed;
      for (size_t i = at; i < std::min(records.size(), at + 5000); ++i) {
        if (store->insert(w, records[i], nullptr, 1800000000, removed).code != InsertOutcome::stored) std::abort();
        record_bytes += records[i].size();
      }
      or_die(w.commit(), "commit");
    }
    or_die(store->close(), "close");
    events = records.size();
    file_bytes = std::filesystem::file_size(dir / "db" / "bodies" / "data.mdb");
  }
  ~Database() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string db() const { return (dir / "db").string(); }
};

Database& database() {
  static Database d;
  return d;
}

int dev_null() { return ::open("/dev/null", O_WRONLY | O_CLOEXEC); }

// The floor: every value of the records table read once, in one transaction.
void BM_RecordsWalkFloor(benchmark::State& state) {
  Database& d = database();
  auto store = or_die(Store::open(d.db(), kMapSize, {}, Store::OpenMode::read_only), "open");
  for (auto _ : state) {
    const auto start = Clock::now();
    Txn txn = or_die(store->begin_read(), "read");
    Cursor c = or_die(txn.open_cursor(store->tables.events), "cursor");
    uint64_t sum = 0, n = 0;
    for (auto e = c.first(); e && *e; e = c.next()) {
      for (char ch : (*e)->value) sum += static_cast<uint8_t>(ch);
      ++n;
    }
    benchmark::DoNotOptimize(sum);
    const double s = seconds(Clock::now() - start);
    state.SetIterationTime(s);
    state.counters["events_per_s"] = static_cast<double>(n) / s;
    state.counters["MB_per_s"] = static_cast<double>(d.file_bytes) / 1e6 / s;
  }
  state.counters["events"] = static_cast<double>(d.events);
  state.counters["file_MB"] = static_cast<double>(d.file_bytes) / 1e6;
}
BENCHMARK(BM_RecordsWalkFloor)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Export(benchmark::State& state) {
  Database& d = database();
  for (auto _ : state) {
    auto store = or_die(Store::open(d.db(), kMapSize, {}, Store::OpenMode::read_only), "open");
    const int out = dev_null();
    std::FILE* err = std::fopen("/dev/null", "w");
    const auto start = Clock::now();
    or_die(run_export(*store, {}, out, err), "export");
    const double s = seconds(Clock::now() - start);
    ::close(out);
    std::fclose(err);
    state.SetIterationTime(s);
    state.counters["events_per_s"] = static_cast<double>(d.events) / s;
  }
}
BENCHMARK(BM_Export)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// Salvage checks each event's id and signature: its figure is mostly that.
void BM_Salvage(benchmark::State& state) {
  Database& d = database();
  for (auto _ : state) {
    const int out = dev_null();
    std::FILE* err = std::fopen("/dev/null", "w");
    const auto start = Clock::now();
    or_die(run_salvage(d.db() + "/bodies", kMapSize, 0, out, err), "salvage");
    const double s = seconds(Clock::now() - start);
    ::close(out);
    std::fclose(err);
    state.SetIterationTime(s);
    state.counters["MB_per_s"] = static_cast<double>(d.file_bytes) / 1e6 / s;
    state.counters["events_per_s"] = static_cast<double>(d.events) / s;
  }
}
BENCHMARK(BM_Salvage)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kavro::bench
