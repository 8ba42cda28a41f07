// import (events/s) with the relay stopped: signed notes of 1,000 authors,
// read from a file into a fresh database by the command's own writer, with
// ids and signatures verified and without. KAVRO_BENCH_IMPORT_EVENTS sets the
// input's size (default 200,000 events).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_store.h"
#include "signed_notes.h"
#include "event/event.h"
#include "import/import.h"
#include "store/store.h"

namespace kavro::bench {
namespace {
namespace import_bench {

using Clock = std::chrono::steady_clock;
// 16 GiB. The shift is done in 64 bits, as 16 << 30 overflows a 32-bit int.
constexpr uint64_t kMapSize = uint64_t{16} << 30;

size_t event_count() { return count_from_env("KAVRO_BENCH_IMPORT_EVENTS", 200'000); }

struct Input {
  std::filesystem::path dir;
  std::string file;
  size_t events = 0;

  Input() {
    // mkdtemp writes the chosen name over the X's, so it needs a writable string, and dir is set
    // only afterwards.
    std::string tmpl = "/tmp/kavro-import-bench-XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    events = event_count();
    std::vector<std::string> lines(events);
    // Each line goes to its own slot, so the file is in index order whatever order the callbacks
    // come in.
    make_signed_notes(events, [&](size_t i, Event e) { lines[i] = e.to_json(); });
    file = (dir / "events.jsonl").string();
    std::FILE* f = std::fopen(file.c_str(), "w");
    for (const std::string& l : lines) {
      std::fwrite(l.data(), 1, l.size(), f);
      std::fputc('\n', f);
    }
    // Closing flushes the buffered lines, which must be on file before the benchmark reopens it by
    // name.
    std::fclose(f);
  }
  ~Input() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Built on first use, before the timed loop, and shared by both verify settings, so the events are
// signed once.
Input& input() {
  static Input in;
  return in;
}

void BM_ImportOffline(benchmark::State& state) {
  Input& in = input();
  const bool verify = state.range(0) != 0;
  int run = 0;
  for (auto _ : state) {
    // Each iteration gets its own directory. Numbering restarts at db0 for the other verify
    // setting, which relies on the removal at the end of the loop.
    const std::string db = (in.dir / ("db" + std::to_string(run++))).string();
    ImportParams params;
    params.db_dir = db;
    params.verify = verify;
    // Any opening import_here does through this callback falls inside the timed span.
    params.open_store = [&]() -> Result<std::shared_ptr<Store>> {
      return Store::open(db, kMapSize, {}, Store::OpenMode::writable);
    };
    std::FILE* f = std::fopen(in.file.c_str(), "r");
    std::FILE* err = std::fopen("/dev/null", "w");
    const auto start = Clock::now();
    auto tally = or_die(import_here(params, f, err), "import");
    const double s = seconds(Clock::now() - start);
    std::fclose(f);
    std::fclose(err);
    // The rate divides by in.events, so a run that stored fewer would report a false figure.
    if (tally.stored != in.events) std::abort();
    state.SetIterationTime(s);
    // Overwritten on each iteration: the counter shows the last run's rate, while the reported
    // time averages both.
    state.counters["events_per_s"] = static_cast<double>(in.events) / s;
    std::error_code ec;
    std::filesystem::remove_all(db, ec);
  }
  state.counters["events"] = static_cast<double>(in.events);
}
BENCHMARK(BM_ImportOffline)->ArgName("verify")->Arg(1)->Arg(0)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace import_bench
}  // namespace
}  // namespace kavro::bench
