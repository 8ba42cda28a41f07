// VInt decoding against a plain copy of the same bytes (the floor).
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "skarvel-common/vint.h"

namespace {

// Doc-id deltas and term frequencies: mostly one or two bytes, now and then more.
std::vector<uint8_t> encoded_values(size_t n) {
  std::mt19937_64 rng(7);
  std::vector<uint8_t> out;
  for (size_t i = 0; i < n; ++i) skarvel::VInt::serialize_into_vec(rng() >> (40 + rng() % 24), out);
  return out;
}

void BM_VIntDecode(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  const std::vector<uint8_t> bytes = encoded_values(n);
  for (auto _ : state) {
    skarvel::ByteReader r(bytes);
    uint64_t sum = 0;
    while (!r.empty()) sum += *skarvel::VInt::deserialize(r);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_VIntDecode)->Arg(1 << 16);

void BM_VIntDecodeFloorByteCopy(benchmark::State& state) {
  const std::vector<uint8_t> bytes = encoded_values(static_cast<size_t>(state.range(0)));
  std::vector<uint8_t> copy(bytes.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), bytes.data(), bytes.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_VIntDecodeFloorByteCopy)->Arg(1 << 16);

}  // namespace
