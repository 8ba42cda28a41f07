// Freeing an old data file: the time of one 256 MiB step (a truncation from
// the end) on a real, fully written and synced file of about 2 GB
// (KAVRO_FREE_BENCH_MB, default 2048), and the look through /proc for
// processes using the file that comes before each step.
// The rests between steps (4 times a step) are left out of the step figure.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "store/release_old.h"

namespace {
namespace release_bench {

uint64_t bench_bytes() {
  const char* mb = std::getenv("KAVRO_FREE_BENCH_MB");
  const uint64_t n = mb && *mb ? std::strtoull(mb, nullptr, 10) : 2048;
  return std::max<uint64_t>(n, 1) << 20;
}

std::string scratch_file() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kavro-free-bench-XXXXXX";
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl + "/data.mdb.old";
}

// Written for real and synced: the blocks are allocated and on disk, as an
// old data file's are.
bool write_real_file(const std::string& path, uint64_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string chunk(8 << 20, '\0');
  for (size_t i = 0; i < chunk.size(); i += 4096) chunk[i] = static_cast<char>(i >> 12);
  bool ok = true;
  for (uint64_t done = 0; ok && done < size;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - done));
    ok = ::write(fd, chunk.data(), n) == static_cast<ssize_t>(n);
    done += n;
  }
  ok = ok && ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

void BM_FreeStepOfARealFile(benchmark::State& state) {
  const uint64_t size = bench_bytes();
  const std::string path = scratch_file();
  std::vector<double> steps;
  for (auto _ : state) {
    if (!write_real_file(path, size)) {
      state.SkipWithError("couldn't write the file");
      break;
    }
    kavro::ReleaseTuning tuning;
    tuning.min_pause = std::chrono::milliseconds(0);
    tuning.after_step = [&](uint64_t, std::chrono::nanoseconds took) {
      steps.push_back(std::chrono::duration<double>(took).count());
    };
    auto freed = kavro::free_old_file(path, nullptr, tuning);
    if (!freed) {
      state.SkipWithError(freed.error().one_line().c_str());
      break;
    }
    double sum = 0;
    for (double s : steps) sum += s;
    state.SetIterationTime(steps.empty() ? 0 : sum / static_cast<double>(steps.size()));
  }
  std::filesystem::remove_all(std::filesystem::path(path).parent_path());
  if (steps.empty()) return;
  state.counters["steps"] = static_cast<double>(steps.size());
  state.counters["max_step_ms"] = *std::max_element(steps.begin(), steps.end()) * 1e3;
  state.counters["file_GB"] = static_cast<double>(size) / 1e9;
}
BENCHMARK(BM_FreeStepOfARealFile)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_LookForProcessesUsingAFile(benchmark::State& state) {
  const std::string path = scratch_file();
  if (!write_real_file(path, 4096)) {
    state.SkipWithError("couldn't write the file");
    return;
  }
  struct stat st;
  ::stat(path.c_str(), &st);
  for (auto _ : state) benchmark::DoNotOptimize(kavro::process_using_file(st.st_dev, st.st_ino));
  std::filesystem::remove_all(std::filesystem::path(path).parent_path());
}
BENCHMARK(BM_LookForProcessesUsingAFile)->Unit(benchmark::kMillisecond);

}  // namespace release_bench
}  // namespace
