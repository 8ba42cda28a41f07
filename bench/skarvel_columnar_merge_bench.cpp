// The columnar merge beside its floor: merging two segments' full u64
// columns (stacked, and shuffled with a tenth of the docs deleted; stacked
// also for unordered values) against concatenating the same u64 arrays. SKARVEL_BENCH_ROWS sets the merged
// row count (default 1M).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <optional>
#include <random>
#include <vector>

#include "skarvel-columnar/merge/merge.h"
#include "skarvel-columnar/writer/column_writers.h"
#include "skarvel-common/bitset.h"

namespace {

using namespace skarvel;
using namespace skarvel::columnar;

uint32_t merged_rows() {
  const char* s = std::getenv("SKARVEL_BENCH_ROWS");
  return s != nullptr ? static_cast<uint32_t>(std::strtoul(s, nullptr, 10)) : 1'000'000;
}

// The created_at shape: rising by a few seconds with jitter (blockwise
// linear wins); or values without order, as term ordinals and counts are
// (bitpacked wins).
enum class Shape { Rising, Unordered };
std::vector<uint64_t> values(uint32_t n, uint64_t seed, Shape shape) {
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> v(n);
  // Each segment starts again from the same base, so in the rising shape the two segments cover
  // overlapping ranges, and the seed changes only the jitter.
  for (uint32_t i = 0; i < n; ++i) v[i] = shape == Shape::Rising ? 1'700'000'000 + i * 3 + rng() % 600 : rng() % 1'000'000;
  return v;
}

// inputs holds pointers into readers. Moving the struct keeps them valid, because the vector's
// storage moves along, but a copy would still point at the readers of the original.
struct Inputs {
  std::vector<std::vector<uint64_t>> arrays;
  std::vector<std::vector<uint8_t>> files;
  std::vector<ColumnarReader> readers;
  std::vector<const ColumnarReader*> inputs;
  std::vector<uint32_t> num_rows;
};

Inputs make_inputs(Shape shape) {
  Inputs in;
  // Integer division drops an odd row: 1,000,001 asked for gives two segments of 500,000.
  const uint32_t half = merged_rows() / 2;
  for (uint64_t s = 0; s < 2; ++s) {
    in.arrays.push_back(values(half, s, shape));
    ColumnarWriter w;
    (void)w.force_numerical_type("created_at", NumericalType::U64);
    for (uint32_t d = 0; d < half; ++d) (void)w.record_numerical(d, "created_at", NumericalValue::u64(in.arrays[s][d]));
    VecSink sink;
    (void)w.serialize(half, sink);
    in.files.push_back(std::move(sink.bytes));
    in.num_rows.push_back(half);
  }
  for (const auto& f : in.files) in.readers.push_back(ColumnarReader::open(FileSlice(OwnedBytes(f))).value());
  // Pointers are taken only after the last reader is in place, since a push_back that reallocates
  // would leave the earlier ones dangling.
  for (const ColumnarReader& r : in.readers) in.inputs.push_back(&r);
  return in;
}

// Each set is built on first use and then shared by the benchmarks, which must not change it. The
// rising set is built even when only the unordered one is asked for. Calls made before the timed
// loop keep this cost out of the results.
const Inputs& inputs(Shape shape = Shape::Rising) {
  static const Inputs rising = make_inputs(Shape::Rising);
  if (shape == Shape::Rising) return rising;
  static const Inputs unordered = make_inputs(Shape::Unordered);
  return unordered;
}

void run_merge(benchmark::State& state, const MergeOrder& order, Shape shape = Shape::Rising) {
  const Inputs& in = inputs(shape);
  for (auto _ : state) {
    // A fresh sink per iteration means that growing the output is measured, as it is in the
    // concatenation floor, which also starts from an empty vector.
    VecSink out;
    if (!Columnar::merge(in.inputs, {}, order, out).ok()) state.SkipWithError("merge failed");
    benchmark::DoNotOptimize(out.bytes.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * order.num_rows());
}

void BM_ColumnarMergeStackedU64(benchmark::State& state) { run_merge(state, MergeOrder::stacked(inputs().num_rows)); }
BENCHMARK(BM_ColumnarMergeStackedU64)->Unit(benchmark::kMillisecond);

void BM_ColumnarMergeStackedUnorderedU64(benchmark::State& state) {
  run_merge(state, MergeOrder::stacked(inputs(Shape::Unordered).num_rows), Shape::Unordered);
}
BENCHMARK(BM_ColumnarMergeStackedUnorderedU64)->Unit(benchmark::kMillisecond);

void BM_ColumnarMergeShuffledU64(benchmark::State& state) {
  const Inputs& in = inputs();
  std::vector<std::vector<uint8_t>> bytes(2);
  // Sized up front and never resized, because alive keeps pointers to the bit sets stored here.
  // These locals also outlive the run_merge call that uses the order.
  std::vector<std::optional<ReadOnlyBitSet>> sets(2);
  std::vector<const ReadOnlyBitSet*> alive(2);
  std::vector<OldRow> old_rows;
  for (uint32_t s = 0; s < 2; ++s) {
    BitSet set = BitSet::with_max_value(in.num_rows[s]);
    for (uint32_t r = 0; r < in.num_rows[s]; ++r) {
      // Deletes rows 3, 13, 23 and so on from both the bit set and the row list, which have to
      // agree. Segments of 500,000 rows keep 450,000 each, so old_rows ends with 900,000 entries.
      if (r % 10 == 3) continue;
      set.insert(r);
      old_rows.push_back({s, r});
    }
    set.serialize(bytes[s]);
    sets[s] = ReadOnlyBitSet::open(OwnedBytes(bytes[s])).value();
    alive[s] = &*sets[s];
  }
  run_merge(state, MergeOrder::shuffled(old_rows, alive));
}
BENCHMARK(BM_ColumnarMergeShuffledU64)->Unit(benchmark::kMillisecond);

// The floor: the same values, already decoded, appended into one array.
void BM_ConcatenateU64ArraysFloor(benchmark::State& state) {
  const Inputs& in = inputs();
  for (auto _ : state) {
    std::vector<uint64_t> out;
    for (const auto& a : in.arrays) out.insert(out.end(), a.begin(), a.end());
    benchmark::DoNotOptimize(out.data());
  }
  // Both arrays have the same length, so twice the first is the total number of values copied.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * in.arrays[0].size() * 2);
}
BENCHMARK(BM_ConcatenateU64ArraysFloor)->Unit(benchmark::kMillisecond);

}  // namespace
