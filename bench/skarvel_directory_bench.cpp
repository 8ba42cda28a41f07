// open_read of a memory-mapped file against the bare system calls that map
// it (the floor): open, fstat, mmap, close and, when the map goes, munmap.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "bench_util.h"
#include "skarvel/src/directory/mmap_directory.h"

namespace skarvel_directory_bench {

// A directory holding one 64 KiB file, removed at exit.
const std::string& bench_dir() {
  static const std::string dir = [] {
    const std::string t = kavro::bench::scratch_dir_removed_at_exit();
    FILE* f = std::fopen((t + "/seg.idx").c_str(), "wb");
    const std::string bytes(64 << 10, 'x');
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return t;
  }();
  return dir;
}

// Every open maps the file anew: no handle outlives its iteration.
void BM_OpenReadCold(benchmark::State& state) {
  const skarvel::MmapDirectory dir = *skarvel::MmapDirectory::open(bench_dir());
  for (auto _ : state) {
    auto slice = dir.open_read("seg.idx");
    benchmark::DoNotOptimize(slice->len());
  }
}
BENCHMARK(BM_OpenReadCold);

// Another handle keeps the map alive, so an open is a cache hit.
void BM_OpenReadWhileMapped(benchmark::State& state) {
  const skarvel::MmapDirectory dir = *skarvel::MmapDirectory::open(bench_dir());
  const auto keep = *dir.open_read("seg.idx");
  for (auto _ : state) {
    auto slice = dir.open_read("seg.idx");
    benchmark::DoNotOptimize(slice->len());
  }
}
BENCHMARK(BM_OpenReadWhileMapped);

void BM_OpenReadFloorSyscalls(benchmark::State& state) {
  const std::string path = bench_dir() + "/seg.idx";
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    ::fstat(fd, &st);
    void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    benchmark::DoNotOptimize(p);
    ::munmap(p, static_cast<size_t>(st.st_size));
  }
}
BENCHMARK(BM_OpenReadFloorSyscalls);

}  // namespace skarvel_directory_bench
