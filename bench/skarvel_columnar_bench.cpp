// Fast-field reads beside their floors: first_values on full bitpacked
// columns (seq, created_at and kind shapes) against memcpy from a plain
// array and a raw BitUnpacker loop; random rows of bitpacked and blockwise
// linear columns; rank_if_exists against std::lower_bound on a sorted u32
// vector; the gcd divider against hardware division; codec sizes against
// zstd -3 and lz4 of the raw array; recording and serialising rows.
// SKARVEL_BENCH_ROWS sets the column length (default 1M).
#include <benchmark/benchmark.h>
#include <lz4.h>
#include <zstd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include "skarvel-bitpacker/bitpacker.h"
#include "skarvel-columnar/column.h"
#include "skarvel-columnar/column_index/optional_index.h"
#include "skarvel-columnar/column_index/serialize.h"
#include "skarvel-columnar/column_values/u64_based/divider.h"
#include "skarvel-columnar/column_values/u64_based/u64_codecs.h"
#include "skarvel-columnar/writer/column_writers.h"
#include "skarvel-columnar/writer/serialize_column.h"

namespace {

using namespace skarvel::columnar;
using skarvel::OwnedBytes;

// Callers take row numbers modulo this count, so it has to be at least 1.
uint32_t rows() {
  const char* s = std::getenv("SKARVEL_BENCH_ROWS");
  return s != nullptr ? static_cast<uint32_t>(std::strtoul(s, nullptr, 10)) : 1'000'000;
}

// The relay's three u64 fields: seq rises by one, created_at by a few
// seconds with jitter, kind takes a few small values.
std::vector<uint64_t> shape(int which, uint32_t n) {
  // A fixed seed makes equal arguments give equal values, so a benchmark and its floor, each
  // building its own copy, work on the same data.
  std::mt19937_64 rng(7);
  std::vector<uint64_t> v(n);
  for (uint32_t i = 0; i < n; ++i) {
    switch (which) {
      case 0: v[i] = 1'000'000 + i; break;
      // The jitter of 0 to 599 outweighs the step of 3, so the values climb overall but are not
      // sorted: row 0 may be 599 above the base while row 1 is only 3 above it.
      case 1: v[i] = 1'700'000'000 + i * 3 + rng() % 600; break;
      default: {
        const uint64_t kinds[] = {1, 7, 6, 0, 3, 9735, 30023};
        v[i] = kinds[rng() % 7];
      }
    }
  }
  return v;
}

// Lays a column out as the index, then the values, then the index length in four bytes of host
// order. The length goes last because it is known only once the index has been written.
std::vector<uint8_t> full_column_bytes(const std::vector<uint64_t>& values, std::span<const U64Codec> codecs) {
  std::vector<uint8_t> out;
  const uint32_t index_len = write_column_index(ColumnIndexSource::full(), out);
  (void)write_u64_values(values, codecs, out);
  const auto* p = reinterpret_cast<const uint8_t*>(&index_len);
  out.insert(out.end(), p, p + 4);
  return out;
}

// Serialises the values and opens the result again, so reads go through the real column format.
// The codecs are the candidates the writer may use; a list of one pins the choice.
Column<uint64_t> full_column(const std::vector<uint64_t>& values, std::span<const U64Codec> codecs) {
  return open_column<uint64_t>(OwnedBytes(full_column_bytes(values, codecs)), 2,
                               static_cast<uint32_t>(values.size())).value();
}

constexpr size_t kBatch = 1024;

void BM_FirstValuesFullBitpacked(benchmark::State& state) {
  const uint32_t n = rows();
  const std::vector<uint64_t> values = shape(static_cast<int>(state.range(0)), n);
  const U64Codec bitpacked[] = {U64Codec::Bitpacked};
  const Column<uint64_t> col = full_column(values, bitpacked);
  std::vector<uint32_t> docs(kBatch);
  std::vector<std::optional<uint64_t>> out(kBatch);
  uint32_t first = 0;
  for (auto _ : state) {
    // The batch wraps at the end of the column. With 1,000,000 rows, the batch starting at 999,424
    // reaches row 1,000,000 at i = 576, which becomes row 0, and the next batch starts at row 448.
    // Filling docs is part of the measured time.
    for (size_t i = 0; i < kBatch; ++i) docs[i] = (first + static_cast<uint32_t>(i)) % n;
    col.first_values(docs, out);
    benchmark::DoNotOptimize(out.data());
    first = (first + kBatch) % n;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}
BENCHMARK(BM_FirstValuesFullBitpacked)->Arg(0)->Arg(1)->Arg(2);

void BM_FirstValuesFloorMemcpy(benchmark::State& state) {
  const uint32_t n = rows();
  const std::vector<uint64_t> values = shape(1, n);
  std::vector<uint64_t> out(kBatch);
  uint32_t first = 0;
  for (auto _ : state) {
    // Unlike the column benchmark, this floor does not wrap inside a batch, since one memcpy needs
    // contiguous rows. With 1,000,000 rows the last copy is cut to 576 values, and the next starts
    // at row 0.
    const size_t len = std::min<size_t>(kBatch, n - first);
    std::memcpy(out.data(), values.data() + first, len * 8);
    benchmark::DoNotOptimize(out.data());
    first = first + kBatch >= n ? 0 : first + kBatch;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}
BENCHMARK(BM_FirstValuesFloorMemcpy);

void BM_FirstValuesFloorRawUnpacker(benchmark::State& state) {
  const uint32_t n = rows();
  const std::vector<uint64_t> values = shape(1, n);
  const uint64_t min = *std::min_element(values.begin(), values.end());
  const uint64_t max = *std::max_element(values.begin(), values.end());
  // Subtracting the minimum first keeps the width small. With 1,000,000 rows the spread is close
  // to 3,000,000, between 2^21 and 2^22, so each value takes 22 bits instead of the 31 that the
  // raw timestamps need.
  const uint8_t w = skarvel::compute_num_bits(max - min);
  std::vector<uint8_t> data;
  skarvel::BitPacker packer;
  for (const uint64_t v : values) packer.write(v - min, w, data);
  // The packer has to be flushed after the last write and before the first get, or the tail of the
  // column may still be missing from data.
  packer.flush(data);
  const skarvel::BitUnpacker u(w);
  std::vector<uint64_t> out(kBatch);
  uint32_t first = 0;
  for (auto _ : state) {
    // Adds back the minimum removed while packing, so the floor yields the original values and
    // does the same arithmetic a reader of offset values needs.
    for (size_t i = 0; i < kBatch; ++i) out[i] = min + u.get((first + i) % n, data);
    benchmark::DoNotOptimize(out.data());
    first = (first + kBatch) % n;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}
BENCHMARK(BM_FirstValuesFloorRawUnpacker);

// One row at a time, at random: Arg 0 bitpacked, 1 blockwise linear.
void BM_RandomRow(benchmark::State& state) {
  const uint32_t n = rows();
  const std::vector<uint64_t> values = shape(1, n);
  const U64Codec bitpacked[] = {U64Codec::Bitpacked};
  const U64Codec blockwise[] = {U64Codec::BlockwiseLinear};
  const Column<uint64_t> col = full_column(values, state.range(0) == 0 ? std::span<const U64Codec>(bitpacked)
                                                                       : std::span<const U64Codec>(blockwise));
  std::mt19937 rng(3);
  std::vector<uint32_t> probes(4096);
  // Probes are drawn before the timed loop and from a fixed seed, so both codecs are asked for the
  // same rows and the generator's cost is not measured.
  for (uint32_t& p : probes) p = rng() % n;
  for (auto _ : state) {
    uint64_t sum = 0;
    // Reads the values directly and skips the column index. That works because the column is full:
    // row r holds exactly one value, at position r.
    for (const uint32_t r : probes) sum += col.values().get_val(r);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * probes.size()));
}
BENCHMARK(BM_RandomRow)->Arg(0)->Arg(1);

// Docs of an optional index: Arg 0 dense (every other doc), 1 sparse (1 in 40).
std::vector<uint32_t> optional_docs(int kind, uint32_t n) {
  // Walking d upwards gives strictly ascending docs without duplicates, which the binary search in
  // the floor relies on. Of 1,000,000 docs, about 500,000 are kept for kind 0 and about 25,000
  // otherwise.
  std::mt19937 rng(5);
  std::vector<uint32_t> docs;
  for (uint32_t d = 0; d < n; ++d) {
    if (rng() % (kind == 0 ? 2 : 40) == 0) docs.push_back(d);
  }
  return docs;
}

void BM_RankIfExists(benchmark::State& state) {
  const uint32_t n = rows();
  const std::vector<uint32_t> docs = optional_docs(static_cast<int>(state.range(0)), n);
  std::vector<uint8_t> bytes;
  write_optional_index(docs, n, bytes);
  const OptionalIndex index = OptionalIndex::open(OwnedBytes(bytes)).value();
  // The lower_bound floor uses the same seed, so both look up the same docs. Probes cover the
  // whole doc range, not just the docs present: about half of them hit in the dense case and about
  // 1 in 40 in the sparse one.
  std::mt19937 rng(9);
  std::vector<uint32_t> probes(4096);
  for (uint32_t& p : probes) p = rng() % n;
  for (auto _ : state) {
    uint64_t sum = 0;
    // An absent doc adds 0, so hits and misses both pass through the sum and neither lookup can be
    // optimised away.
    for (const uint32_t d : probes) sum += index.rank_if_exists(d).value_or(0);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * probes.size()));
}
BENCHMARK(BM_RankIfExists)->Arg(0)->Arg(1);

void BM_RankIfExistsFloorLowerBound(benchmark::State& state) {
  const uint32_t n = rows();
  const std::vector<uint32_t> docs = optional_docs(static_cast<int>(state.range(0)), n);
  std::mt19937 rng(9);
  std::vector<uint32_t> probes(4096);
  for (uint32_t& p : probes) p = rng() % n;
  for (auto _ : state) {
    uint64_t sum = 0;
    for (const uint32_t d : probes) {
      const auto it = std::lower_bound(docs.begin(), docs.end(), d);
      // lower_bound returns the first doc not below d, so a hit needs the equality test as well.
      // With docs 2, 5 and 9, probing 5 adds position 1, while probing 6 lands on 9 and adds
      // nothing.
      if (it != docs.end() && *it == d) sum += static_cast<uint64_t>(it - docs.begin());
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * probes.size()));
}
BENCHMARK(BM_RankIfExistsFloorLowerBound)->Arg(0)->Arg(1);

// The gcd divider against hardware division, on the same values.
void BM_DivideByGcdFast(benchmark::State& state) {
  // Built outside the timed loop, so any setup for the divisor is left out and only the divisions
  // are measured.
  const DividerU64 div(1'000'000'007);
  const std::vector<uint64_t> values = shape(1, 4096);
  for (auto _ : state) {
    uint64_t sum = 0;
    // The values run from 1,700,000,000 to at most 1,700,012,884, below twice the divisor, so each
    // exact quotient is 1 and a full pass sums to 4,096.
    for (const uint64_t v : values) sum += div.divide(v);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * values.size()));
}
BENCHMARK(BM_DivideByGcdFast);

void BM_DivideByGcdFloorHardware(benchmark::State& state) {
  uint64_t d = 1'000'000'007;
  benchmark::DoNotOptimize(d);  // a divisor the compiler cannot see
  const std::vector<uint64_t> values = shape(1, 4096);
  for (auto _ : state) {
    uint64_t sum = 0;
    for (const uint64_t v : values) sum += v / d;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * values.size()));
}
BENCHMARK(BM_DivideByGcdFloorHardware);

// Sizes, as counters: our chosen codec beside zstd -3 and lz4 of the raw
// little-endian array.
void BM_CodecSizes(benchmark::State& state) {
  const uint32_t n = rows();
  const std::vector<uint64_t> values = shape(static_cast<int>(state.range(0)), n);
  std::vector<uint8_t> ours;
  std::vector<char> zbuf(ZSTD_compressBound(values.size() * 8));
  // LZ4 takes its sizes as int, so the raw array, 8 bytes per row, has to stay within LZ4's input
  // limit; 1,000,000 rows make 8,000,000 bytes. Buffers of the bound's size leave room for
  // incompressible input.
  std::vector<char> lbuf(static_cast<size_t>(LZ4_compressBound(static_cast<int>(values.size() * 8))));
  size_t zsize = 0;
  int lsize = 0;
  for (auto _ : state) {
    // Writing appends, so without the clear a second iteration would double the reported size.
    ours.clear();
    (void)write_u64_values(values, kValueCodecs, ours);
    zsize = ZSTD_compress(zbuf.data(), zbuf.size(), values.data(), values.size() * 8, 3);
    lsize = LZ4_compress_default(reinterpret_cast<const char*>(values.data()), lbuf.data(),
                                 static_cast<int>(values.size() * 8), static_cast<int>(lbuf.size()));
  }
  state.counters["ours_bytes"] = static_cast<double>(ours.size());
  state.counters["zstd3_bytes"] = static_cast<double>(zsize);
  state.counters["lz4_bytes"] = static_cast<double>(lsize);
  state.counters["raw_bytes"] = static_cast<double>(values.size() * 8);
}
// The sizes do not change between runs, so a single iteration is enough to fill the counters.
BENCHMARK(BM_CodecSizes)->Arg(0)->Arg(1)->Arg(2)->Iterations(1);

// Recording three u64 fields per doc and writing their columns.
void BM_RecordAndSerialize(benchmark::State& state) {
  const uint32_t n = std::min<uint32_t>(rows(), 200'000);
  const std::vector<uint64_t> seq = shape(0, n);
  const std::vector<uint64_t> created = shape(1, n);
  const std::vector<uint64_t> kind = shape(2, n);
  for (auto _ : state) {
    // The writer, output and buffers are new in each iteration, so their allocation and growth
    // count towards the measured time.
    ColumnarWriter w;
    for (uint32_t d = 0; d < n; ++d) {
      (void)w.record_numerical(d, "seq", NumericalValue::u64(seq[d]));
      (void)w.record_numerical(d, "created_at", NumericalValue::u64(created[d]));
      (void)w.record_numerical(d, "kind", NumericalValue::u64(kind[d]));
    }
    std::vector<uint8_t> out;
    ColumnWriteBuffers buffers;
    std::vector<uint8_t> log;
    // Columns are written in the order the map yields them, which need not be the order in which
    // the fields were recorded.
    skarvel::SharedArenaHashMap::Iter it = w.map(ColumnarWriter::kNumerical).iter();
    while (it.next()) {
      const auto c = w.read_state<NumericalColumnWriter>(ColumnarWriter::kNumerical, it.value_addr());
      // The log is shared between columns and must be emptied for each one, or a column would be
      // written with the operations of those before it.
      log.clear();
      c.column.operations.read_to_end(w.arena(), log);
      // The cardinality is settled only here, because whether a column covers all docs can be
      // judged only once the final count n is known.
      write_numerical_column(effective_cardinality(c.column.cardinality, c.column.covered(), n), n,
                             c.types.to_numerical_type(), log, buffers, out);
    }
    benchmark::DoNotOptimize(out.data());
  }
  // Counts docs, not values: each doc carries three, so 200,000 docs stand for 600,000 recorded
  // values.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_RecordAndSerialize);

}  // namespace
