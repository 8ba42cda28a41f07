// The table copy of a compaction (copy_environment) against LMDB's own packed
// copy of the same environment, mdb_env_copy2 with MDB_CP_COMPACT in this
// process and the `mdb_copy -c` tool: entries/s and GB/s of the source's bytes
// in use, with 0, 4, 16 and 32 read-ahead threads, from a cold page cache (the
// source's pages dropped first) and a warm one.
//
// The source is made once per run: about KAVRO_COPY_BENCH_MB megabytes
// (default 1024) of relay-shaped tables: records of 300 to 2300 bytes under
// integer keys, and index tables whose keys hold from one to many thousands of
// 12-byte duplicates, in insertion order that leaves the pages half full.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "compact/compaction.h"
#include "lmdb/lmdb.h"

namespace {
namespace copy_bench {

namespace fs = std::filesystem;
using namespace kavro;

constexpr uint64_t kMap = uint64_t{64} << 30;

struct SourceDb {
  fs::path root;
  fs::path dir;
  uint64_t entries = 0;
  uint64_t in_use = 0;
  ~SourceDb() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

std::string u64(uint64_t v) {
  std::string out(8, '\0');
  std::memcpy(out.data(), &v, 8);
  return out;
}

std::string be(uint64_t v, int n) {
  std::string out(n, '\0');
  for (int i = n - 1; i >= 0; --i, v >>= 8) out[i] = static_cast<char>(v);
  return out;
}

uint64_t megabytes() {
  const char* v = std::getenv("KAVRO_COPY_BENCH_MB");
  return v ? std::strtoull(v, nullptr, 10) : 1024;
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "copy_bench: %s failed\n", what);
    std::abort();
  }
}

const SourceDb& source() {
  static SourceDb db = [] {
    SourceDb s;
    s.root = fs::temp_directory_path() / ("kavro-copy-bench-" + std::to_string(::getpid()));
    s.dir = s.root / "source";
    fs::create_directories(s.dir);
    auto envs = Environments::open(s.dir.string(), kMap);
    check(envs.ok(), "opening the source");
    auto events = (*envs)->open_table(0, "events", kSpecIntegerKey);
    auto tags = (*envs)->open_table(0, "tags", kSpecIndex);
    auto authors = (*envs)->open_table(0, "authors", kSpecIndex);
    auto meta = (*envs)->open_table(0, "meta", kSpecPlain);
    check(events.ok() && tags.ok() && authors.ok() && meta.ok(), "making the tables");
    std::mt19937_64 rng(7);
    const uint64_t target = megabytes() << 20;
    uint64_t bytes = 0, seq = 0;
    std::fprintf(stderr, "copy_bench: making a source of about %llu MB\n",
                 static_cast<unsigned long long>(target >> 20));
    while (bytes < target) {
      auto txn = (*envs)->begin(0);
      check(txn.ok(), "a write transaction");
      for (int i = 0; i < 20000; ++i) {
        ++seq;
        std::string record(300 + rng() % 2000, static_cast<char>(seq));
        check(txn->put(*events, u64(seq), record).ok(), "a record");
        // Keys drawn with a skew: a few hold thousands of values, most a handful.
        const uint64_t tag = (rng() % 1000) * (rng() % 1000);
        check(txn->put(*tags, "t" + be(tag, 6), be(seq, 6) + be(rng(), 6)).ok(), "a tag entry");
        check(txn->put(*authors, be(rng() % 5000, 32), be(seq, 6) + be(rng(), 6)).ok(), "an author entry");
        bytes += record.size() + 2 * (12 + 10);
        s.entries += 3;
      }
      check(txn->put(*meta, "next_seq", be(seq + 1, 8)).ok(), "meta");
      check(Txn::commit(std::move(*txn)).ok(), "a commit");
    }
    s.entries += 1;
    check(mdb_env_sync((*(*envs)->load_list())[0]->handle(), 1) == 0, "a sync");
    auto usage = (*envs)->usage(0);
    check(usage.ok(), "the usage");
    s.in_use = usage->in_use;
    std::fprintf(stderr, "copy_bench: %llu entries, %.2f GB in use\n", static_cast<unsigned long long>(s.entries),
                 static_cast<double>(s.in_use) / 1e9);
    return s;
  }();
  return db;
}

// Drops the source's pages from the page cache (clean pages go without root).
void make_cold(const fs::path& dir) {
  int fd = ::open((dir / "data.mdb").c_str(), O_RDONLY);
  if (fd < 0) return;
  (void)::fdatasync(fd);
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// Reads the whole source file once, so that its pages are in memory.
void make_warm(const fs::path& dir) {
  int fd = ::open((dir / "data.mdb").c_str(), O_RDONLY);
  if (fd < 0) return;
  std::string buf(1 << 20, '\0');
  while (::read(fd, buf.data(), buf.size()) > 0) {
  }
  ::close(fd);
}

void prepare(benchmark::State& state, const SourceDb& s, bool cold, const fs::path& target) {
  state.PauseTiming();
  std::error_code ec;
  fs::remove_all(target, ec);
  if (cold) make_cold(s.dir);
  else make_warm(s.dir);
  state.ResumeTiming();
}

void report(benchmark::State& state, const SourceDb& s) {
  state.counters["entries/s"] =
      benchmark::Counter(static_cast<double>(s.entries), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["GB/s"] =
      benchmark::Counter(static_cast<double>(s.in_use) / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_CopyEnvironment(benchmark::State& state) {
  const SourceDb& s = source();
  const unsigned threads = static_cast<unsigned>(state.range(0));
  const bool cold = state.range(1) != 0;
  const fs::path target = s.root / "copy";
  for (auto _ : state) {
    prepare(state, s, cold, target);
    auto r = copy_environment(s.dir.string(), target.string(), kMap, threads);
    if (!r) {
      state.SkipWithError(r.error().one_line().c_str());
      return;
    }
  }
  report(state, s);
  std::error_code ec;
  fs::remove_all(target, ec);
}
BENCHMARK(BM_CopyEnvironment)
    ->ArgNames({"threads", "cold"})
    ->ArgsProduct({{0, 4, 16, 32}, {1, 0}})
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A floor: `copy` makes the packed copy of the source in the (made) target;
// an error text, or empty.
template <typename Copy>
void run_floor(benchmark::State& state, const char* name, Copy copy) {
  const SourceDb& s = source();
  const bool cold = state.range(0) != 0;
  const fs::path target = s.root / name;
  for (auto _ : state) {
    prepare(state, s, cold, target);
    fs::create_directories(target);
    if (const std::string failed = copy(s.dir, target); !failed.empty()) {
      state.SkipWithError(failed.c_str());
      return;
    }
  }
  report(state, s);
  std::error_code ec;
  fs::remove_all(target, ec);
}

// LMDB's packed copy of the same environment, in this process.
void BM_MdbEnvCopyCompact(benchmark::State& state) {
  run_floor(state, "lmdb-copy", [](const fs::path& from, const fs::path& to) -> std::string {
    MDB_env* env = nullptr;
    check(mdb_env_create(&env) == 0, "mdb_env_create");
    (void)mdb_env_set_mapsize(env, kMap);
    (void)mdb_env_set_maxdbs(env, 64);
    check(mdb_env_open(env, from.c_str(), MDB_RDONLY | MDB_NOTLS, 0600) == 0, "mdb_env_open");
    const int rc = mdb_env_copy2(env, to.c_str(), MDB_CP_COMPACT);
    mdb_env_close(env);
    return rc == 0 ? std::string() : std::string(mdb_strerror(rc));
  });
}
BENCHMARK(BM_MdbEnvCopyCompact)->ArgNames({"cold"})->Arg(1)->Arg(0)->Iterations(2)->UseRealTime()->Unit(
    benchmark::kMillisecond);

// The `mdb_copy -c` tool (lmdb-utils) on the same file.
void BM_MdbCopyTool(benchmark::State& state) {
  if (!fs::exists("/usr/bin/mdb_copy")) {
    state.SkipWithError("mdb_copy (lmdb-utils) is missing");
    return;
  }
  run_floor(state, "tool-copy", [](const fs::path& from, const fs::path& to) -> std::string {
    const std::string cmd = "/usr/bin/mdb_copy -c " + from.string() + " " + to.string();
    return std::system(cmd.c_str()) == 0 ? std::string() : std::string("mdb_copy -c failed");
  });
}
BENCHMARK(BM_MdbCopyTool)->ArgNames({"cold"})->Arg(1)->Arg(0)->Iterations(2)->UseRealTime()->Unit(
    benchmark::kMillisecond);

}  // namespace copy_bench
}  // namespace
