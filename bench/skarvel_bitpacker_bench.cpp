// BitUnpacker::get against raw 8-byte loads at the same places, and the range
// scan (AVX2 and scalar filters) against a brute-force loop of gets.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "skarvel-bitpacker/bitpacker.h"

namespace {

// The probes are row numbers, not byte offsets, so each reader turns them into a place by its own
// width.
struct Packed {
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> probes;
};

// The seed is fixed and each value takes one draw whatever its width, so for a given n the probes
// are the same at every width, and the 64-bit raw-load floor visits the same rows as the packed
// reads. n must be above zero.
Packed packed(size_t n, uint8_t width) {
  std::mt19937_64 rng(11);
  Packed p;
  skarvel::BitPacker packer;
  // Shifting a 64-bit one by 64 is undefined, so the full width has its own branch; width 7 gives
  // 127.
  const uint64_t mask = width == 64 ? ~0ull : (1ull << width) - 1;
  for (size_t i = 0; i < n; ++i) packer.write(rng() & mask, width, p.bytes);
  packer.flush(p.bytes);
  for (int i = 0; i < 4096; ++i) p.probes.push_back(static_cast<uint32_t>(rng() % n));
  return p;
}

constexpr size_t kRows = 1 << 20;

void BM_BitUnpackerGet(benchmark::State& state) {
  const auto width = static_cast<uint8_t>(state.range(0));
  const Packed p = packed(kRows, width);
  const skarvel::BitUnpacker u(width);
  for (auto _ : state) {
    uint64_t sum = 0;
    for (uint32_t i : p.probes) sum += u.get(i, p.bytes);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * p.probes.size()));
}
BENCHMARK(BM_BitUnpackerGet)->Arg(7)->Arg(20)->Arg(56);

void BM_BitUnpackerGetFloorRawLoad(benchmark::State& state) {
  const Packed p = packed(kRows, 64);
  for (auto _ : state) {
    uint64_t sum = 0;
    for (uint32_t i : p.probes) {
      uint64_t v;
      // At width 64, row i fills bytes 8i to 8i + 7, so row 5 starts at byte 40; memcpy makes the
      // load legal at any alignment.
      std::memcpy(&v, p.bytes.data() + 8 * size_t{i}, 8);
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * p.probes.size()));
}
BENCHMARK(BM_BitUnpackerGetFloorRawLoad);

// A tenth of the values in range, rows from an unaligned start.
void range_scan(benchmark::State& state, skarvel::RangeFilter filter) {
  const auto width = static_cast<uint8_t>(state.range(0));
  const Packed p = packed(kRows, width);
  const skarvel::BitUnpacker u(width);
  // The values are uniform, so at width 10 the bound is 1023 / 10 = 102, and 0 to 102 is 103 of
  // the 1,024 possible values.
  const uint64_t high = ((width == 64 ? ~0ull : (1ull << width) - 1)) / 10;
  std::vector<uint32_t> out;
  for (auto _ : state) {
    // Row 3 at width 10 starts at bit 30, inside byte 3, so the scan cannot begin on a byte
    // boundary.
    u.get_ids_for_value_range(0, high, 3, kRows, p.bytes, out, filter);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
}

void BM_RangeScanAuto(benchmark::State& state) { range_scan(state, skarvel::RangeFilter::Auto); }
void BM_RangeScanScalar(benchmark::State& state) { range_scan(state, skarvel::RangeFilter::Scalar); }
BENCHMARK(BM_RangeScanAuto)->Arg(10)->Arg(32);
BENCHMARK(BM_RangeScanScalar)->Arg(10)->Arg(32);

void BM_RangeScanFloorBruteForce(benchmark::State& state) {
  const auto width = static_cast<uint8_t>(state.range(0));
  const Packed p = packed(kRows, width);
  const skarvel::BitUnpacker u(width);
  const uint64_t high = ((1ull << width) - 1) / 10;
  std::vector<uint32_t> out;
  for (auto _ : state) {
    // clear() keeps the capacity, so after the first iteration the pushes no longer pay for
    // growing the vector.
    out.clear();
    for (uint32_t r = 3; r < kRows; ++r)
      if (u.get(r, p.bytes) <= high) out.push_back(r);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_RangeScanFloorBruteForce)->Arg(10)->Arg(32);

}  // namespace
