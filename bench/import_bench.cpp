// import (events/s) with the relay stopped: signed notes of 1,000 authors,
// read from a file into a fresh database by the command's own writer, with
// ids and signatures verified and without. KAVRO_BENCH_IMPORT_EVENTS sets the
// input's size (default 200,000 events).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "bench_store.h"
#include "event/event.h"
#include "import/import.h"
#include "key/key.h"
#include "store/store.h"

namespace kavro::bench {
namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kMapSize = uint64_t{16} << 30;

size_t event_count() {
  const char* v = std::getenv("KAVRO_BENCH_IMPORT_EVENTS");
  return v ? std::strtoull(v, nullptr, 10) : 200'000;
}

struct Input {
  std::filesystem::path dir;
  std::string file;
  size_t events = 0;

  Input() {
    std::string tmpl = "/tmp/kavro-import-bench-XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    events = event_count();
    std::vector<Keypair> keys;
    for (int i = 0; i < 1000; ++i) keys.push_back(Keypair::generate());
    std::vector<std::string> lines(events);
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> running;
    for (unsigned t = 0; t < threads; ++t) {
      running.emplace_back([&, t] {
        std::mt19937_64 rng(t);
        for (size_t i = t; i < events; i += threads) {
          const Keypair& k = keys[i % keys.size()];
          Event e;
          e.pubkey = to_hex(k.pubkey());
          e.created_at = 1700000000 + i;
          e.kind = 1;
          e.tags = {{"t", "bench"}, {"p", to_hex(keys[rng() % keys.size()].pubkey())}};
          const size_t len = 50 + rng() % 600;
          while (e.content.size() < len) e.content += "word" + std::to_string(rng() % 1000) + " ";
          const auto id = e.compute_id();
          e.id = to_hex(id);
          e.sig = to_hex(k.sign(id.data()));
          lines[i] = e.to_json();
        }
      });
    }
    for (auto& t : running) t.join();
    file = (dir / "events.jsonl").string();
    std::FILE* f = std::fopen(file.c_str(), "w");
    for (const std::string& l : lines) {
      std::fwrite(l.data(), 1, l.size(), f);
      std::fputc('\n', f);
    }
    std::fclose(f);
  }
  ~Input() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Input& input() {
  static Input in;
  return in;
}

void BM_ImportOffline(benchmark::State& state) {
  Input& in = input();
  const bool verify = state.range(0) != 0;
  int run = 0;
  for (auto _ : state) {
    const std::string db = (in.dir / ("db" + std::to_string(run++))).string();
    ImportParams params;
    params.db_dir = db;
    params.verify = verify;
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
    if (tally.stored != in.events) std::abort();
    state.SetIterationTime(s);
    state.counters["events_per_s"] = static_cast<double>(in.events) / s;
    std::error_code ec;
    std::filesystem::remove_all(db, ec);
  }
  state.counters["events"] = static_cast<double>(in.events);
}
BENCHMARK(BM_ImportOffline)->ArgName("verify")->Arg(1)->Arg(0)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kavro::bench
