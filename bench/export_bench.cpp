// export (events/s) and salvage (MB/s of the records file) over a store of
// signed events, each beside its floor measured in the same run: a plain LMDB
// cursor walk of the records table copying every value out to /dev/null (for
// export), and a sequential read of the records file (for salvage). Each runs
// warm (the files in the page cache) and cold (the store's files dropped from
// the page cache before each run; "resident_MB" says what was left).
//
// Every tenth event is a version of an article (four versions an address), so
// that `--history` has versions to export.
//
//   KAVRO_BENCH_EXPORT_EVENTS  the store's size (default 400,000 events, about
//                              250 MB of records)
//   KAVRO_BENCH_EXPORT_DIR     build the store there and keep it; a later run
//                              with the same size reuses it (default: a fresh
//                              directory under /tmp, removed at the end)
//   KAVRO_BENCH_EXPORT_RUNS    runs of each benchmark (default 3)
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <numeric>
#include <string>
#include <vector>

#include "base/text.h"
#include "bench_store.h"
#include "control/export.h"
#include "control/salvage.h"
#include "event/event.h"
#include "key/key.h"
#include "memtable/memtable.h"
#include "record/record.h"
#include "signed_notes.h"
#include "store/store.h"

namespace kavro::bench {
namespace {
namespace export_bench {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kMapSize = uint64_t{16} << 30;
constexpr size_t kSignChunk = 200'000;
constexpr size_t kPerTxn = 10'000;

size_t event_count() { return count_from_env("KAVRO_BENCH_EXPORT_EVENTS", 400'000); }
int runs() { return static_cast<int>(std::max<size_t>(1, count_from_env("KAVRO_BENCH_EXPORT_RUNS", 3))); }

// Four versions an address; the addresses a multiple of the 100 authors that
// every tenth event falls on, so that one d names one author's article.
ArticleMix article_mix(size_t n) {
  const size_t articles = n / 10;
  return {10, std::max<size_t>(100, (articles / 4 + 99) / 100 * 100)};
}

double load_average() {
  double load[1] = {0};
  return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

struct Database {
  std::filesystem::path dir;
  bool keep = false;
  size_t events = 0;
  uint64_t file_bytes = 0;
  uint64_t main_bytes = 0;

  Database() {
    events = event_count();
    if (const char* d = std::getenv("KAVRO_BENCH_EXPORT_DIR")) {
      dir = d;
      keep = true;
    } else {
      std::string tmpl = "/tmp/kavro-export-bench-XXXXXX";
      if (!mkdtemp(tmpl.data())) std::abort();
      dir = tmpl;
    }
    if (!reusable()) build();
    file_bytes = std::filesystem::file_size(records_file());
    main_bytes = std::filesystem::file_size(dir / "db" / "data.mdb");
    std::fprintf(stderr, "store: %zu events, records file %.1f MB, main file %.1f MB\n", events, file_bytes / 1e6,
                 main_bytes / 1e6);
  }
  ~Database() {
    if (keep) return;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string db() const { return (dir / "db").string(); }
  std::filesystem::path records_file() const { return dir / "db" / "bodies" / "data.mdb"; }
  std::filesystem::path built_mark() const { return dir / "built"; }

  bool reusable() const {
    std::ifstream in(built_mark());
    size_t n = 0;
    return in >> n && n == events;
  }

  // Signs the next part while the writer stores this one: the store grows
  // without holding all its events in memory.
  void build() {
    std::error_code ec;
    std::filesystem::remove_all(dir / "db", ec);
    std::filesystem::remove(built_mark(), ec);
    std::filesystem::create_directories(dir);
    const auto start = Clock::now();
    const auto keys = note_authors();
    const ArticleMix mix = article_mix(events);
    auto sign = [&](size_t from) {
      const size_t to = std::min(events, from + kSignChunk);
      std::vector<std::string> out(to - from);
      sign_notes(
          keys, from, to, [&](size_t i, Event e) { out[i - from] = Record::encode(e, kNoAnalysis); }, mix);
      return out;
    };
    auto store = or_die(Store::open(db(), kMapSize, {}, Store::OpenMode::writable), "open");
    auto next = std::async(std::launch::async, sign, size_t{0});
    uint64_t stored = 0;
    for (size_t from = 0; from < events; from += kSignChunk) {
      const std::vector<std::string> records = next.get();
      if (from + kSignChunk < events) next = std::async(std::launch::async, sign, from + kSignChunk);
      for (size_t at = 0; at < records.size(); at += kPerTxn) {
        WriteTxn w = or_die(store->begin_write(), "write");
        std::vector<uint64_t> removed;
        for (size_t i = at; i < std::min(records.size(), at + kPerTxn); ++i) {
          const auto code = store->insert(w, records[i], nullptr, 1800000000, removed).code;
          if (code != InsertOutcome::stored && code != InsertOutcome::stored_older) std::abort();
          ++stored;
        }
        or_die(w.commit(), "commit");
      }
      // Into LMDB, as the relay's writer merges behind its writes: left in the
      // memtable, every opening would replay them from its journal.
      or_die(store->memtable().merge_all(*store->envs, store->tables), "merge");
      std::fprintf(stderr, "store: %zu of %zu events stored, %.0f s\n", from + records.size(), events,
                   seconds(Clock::now() - start));
    }
    or_die(store->close(), "close");
    std::ofstream(built_mark()) << events << "\n";
    std::fprintf(stderr, "store: built in %.1f s\n", seconds(Clock::now() - start));
  }

  std::vector<std::filesystem::path> files() const { return {records_file(), dir / "db" / "data.mdb"}; }
};

Database& database() {
  static Database d;
  return d;
}

// The megabytes of the store's files in the page cache; with `drop`, after
// dropping them from it (none of them may be mapped then), otherwise after
// reading them whole.
double settle_cache(const Database& d, bool drop) {
  uint64_t resident = 0;
  const long page = ::sysconf(_SC_PAGESIZE);
  std::vector<char> buffer(1 << 20);
  for (const auto& path : d.files()) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    if (drop) {
      (void)::fdatasync(fd);
      (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    } else {
      while (::read(fd, buffer.data(), buffer.size()) > 0) {
      }
    }
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
      void* map = ::mmap(nullptr, st.st_size, PROT_READ, MAP_SHARED, fd, 0);
      if (map != MAP_FAILED) {
        std::vector<unsigned char> in((st.st_size + page - 1) / page);
        if (::mincore(map, st.st_size, in.data()) == 0)
          for (unsigned char c : in) resident += c & 1;
        ::munmap(map, st.st_size);
      }
    }
    ::close(fd);
  }
  return static_cast<double>(resident * page) / 1e6;
}

// Before a run: cold runs find the store's files out of the page cache, warm
// ones find them in it.
void prepare(benchmark::State& state, const Database& d) {
  state.counters["resident_MB"] = settle_cache(d, state.range(0) != 0);
  state.counters["load1"] = load_average();
}

// One line on stderr a run, beside the averages the counters keep.
void log_run(const benchmark::State& state, const char* what, double s, uint64_t events, uint64_t bytes) {
  const auto at = [&](const char* name) {
    const auto it = state.counters.find(name);
    return it == state.counters.end() ? 0.0 : static_cast<double>(it->second);
  };
  std::fprintf(stderr, "run: %s cold:%d %.2f s, %.0f events/s, %.1f MB/s, open %.2f s, resident %.0f MB, load %.2f\n",
               what, static_cast<int>(state.range(0)), s, static_cast<double>(events) / s,
               static_cast<double>(bytes) / 1e6 / s, at("open_s"), at("resident_MB"), at("load1"));
}

// The last line the command wrote to `err` starting with `prefix`, as the
// number after it.
uint64_t reported(std::FILE* err, const std::string& prefix) {
  std::fflush(err);
  std::rewind(err);
  uint64_t n = 0;
  char line[512];
  while (std::fgets(line, sizeof line, err)) {
    const std::string_view l(line);
    if (l.starts_with(prefix)) n = std::strtoull(line + prefix.size(), nullptr, 10);
  }
  return n;
}

// Each benchmark runs this many times, timed by hand.
void timed_runs(benchmark::internal::Benchmark* b) {
  b->Iterations(runs())->UseManualTime()->Unit(benchmark::kMillisecond);
}

int dev_null() { return ::open("/dev/null", O_WRONLY | O_CLOEXEC); }

// The export's floor: every value of the records table copied out once with
// its LF, through a 1 MiB buffer to /dev/null, in one transaction. The store's
// opening (which loads the memtable's journal) is timed apart, as "open_s".
void BM_RecordsWalkFloor(benchmark::State& state) {
  Database& d = database();
  for (auto _ : state) {
    prepare(state, d);
    const auto opening = Clock::now();
    auto store = or_die(Store::open(d.db(), kMapSize, {}, Store::OpenMode::read_only), "open");
    state.counters["open_s"] = seconds(Clock::now() - opening);
    const auto start = Clock::now();
    const int out = dev_null();
    std::string buffer;
    buffer.reserve(1 << 20);
    uint64_t n = 0, bytes = 0;
    {
      Txn txn = or_die(store->begin_read(), "read");
      Cursor c = or_die(txn.open_cursor(store->tables.events), "cursor");
      for (auto e = c.first(); e && *e; e = c.next()) {
        const std::string_view v = (*e)->value;
        if (buffer.size() + v.size() + 1 > buffer.capacity()) {
          if (::write(out, buffer.data(), buffer.size()) < 0) std::abort();
          buffer.clear();
        }
        buffer.append(v);
        buffer.push_back('\n');
        bytes += v.size();
        ++n;
      }
      if (::write(out, buffer.data(), buffer.size()) < 0) std::abort();
    }
    const double s = seconds(Clock::now() - start);
    ::close(out);
    state.SetIterationTime(s);
    log_run(state, "walk floor", s, n, d.file_bytes);
    state.counters["records"] = static_cast<double>(n);
    state.counters["events_per_s"] = static_cast<double>(n) / s;
    state.counters["MB_per_s"] = static_cast<double>(d.file_bytes) / 1e6 / s;
    state.counters["value_MB"] = static_cast<double>(bytes) / 1e6;
  }
  state.counters["file_MB"] = static_cast<double>(d.file_bytes) / 1e6;
}
BENCHMARK(BM_RecordsWalkFloor)->ArgName("cold")->Arg(0)->Arg(1)->Apply(timed_runs);

// history: every kept version instead of the live events.
void BM_Export(benchmark::State& state) {
  Database& d = database();
  ExportOptions options;
  options.history = state.range(1) != 0;
  for (auto _ : state) {
    prepare(state, d);
    const auto start = Clock::now();
    auto store = or_die(Store::open(d.db(), kMapSize, {}, Store::OpenMode::read_only), "open");
    state.counters["open_s"] = seconds(Clock::now() - start);
    const int out = dev_null();
    std::FILE* err = std::tmpfile();
    or_die(run_export(*store, options, out, err), "export");
    const double s = seconds(Clock::now() - start);
    ::close(out);
    const uint64_t n = reported(err, "exported ");
    std::fclose(err);
    state.SetIterationTime(s);
    log_run(state, options.history ? "export --history" : "export", s, n, d.file_bytes);
    state.counters["exported"] = static_cast<double>(n);
    state.counters["events_per_s"] = static_cast<double>(n) / s;
    state.counters["MB_per_s"] = static_cast<double>(d.file_bytes) / 1e6 / s;
  }
}
BENCHMARK(BM_Export)
    ->ArgNames({"cold", "history"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Apply(timed_runs);

// Salvage's floor: the records file read from start to end in 1 MiB reads.
void BM_RecordsFileReadFloor(benchmark::State& state) {
  Database& d = database();
  std::vector<char> buffer(1 << 20);
  for (auto _ : state) {
    prepare(state, d);
    const auto start = Clock::now();
    const int fd = ::open(d.records_file().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    uint64_t bytes = 0;
    for (ssize_t got; (got = ::read(fd, buffer.data(), buffer.size())) > 0;) bytes += got;
    ::close(fd);
    const double s = seconds(Clock::now() - start);
    state.SetIterationTime(s);
    log_run(state, "file read floor", s, 0, bytes);
    state.counters["MB_per_s"] = static_cast<double>(bytes) / 1e6 / s;
  }
  state.counters["file_MB"] = static_cast<double>(d.file_bytes) / 1e6;
}
BENCHMARK(BM_RecordsFileReadFloor)->ArgName("cold")->Arg(0)->Arg(1)->Apply(timed_runs);

// Salvage checks each event's id and signature: its figure is mostly that.
void BM_Salvage(benchmark::State& state) {
  Database& d = database();
  for (auto _ : state) {
    prepare(state, d);
    const int out = dev_null();
    std::FILE* err = std::tmpfile();
    const auto start = Clock::now();
    or_die(run_salvage(d.db() + "/bodies", kMapSize, 0, out, err), "salvage");
    const double s = seconds(Clock::now() - start);
    ::close(out);
    const uint64_t n = reported(err, "salvaged ");
    std::fclose(err);
    state.SetIterationTime(s);
    log_run(state, "salvage", s, n, d.file_bytes);
    state.counters["MB_per_s"] = static_cast<double>(d.file_bytes) / 1e6 / s;
    state.counters["salvaged"] = static_cast<double>(n);
    state.counters["events_per_s"] = static_cast<double>(n) / s;
  }
}
BENCHMARK(BM_Salvage)->ArgName("cold")->Arg(0)->Arg(1)->Apply(timed_runs);

}  // namespace export_bench
}  // namespace
}  // namespace kavro::bench
