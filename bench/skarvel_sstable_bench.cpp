// Sorted-string table lookups by key (present and absent) and by ordinal,
// and full and bounded streams, on relay-shaped keys (words, 8-byte
// sequence numbers, 32-byte keys: the columns' dictionaries), each beside
// its floors in the same run: std::map and binary search over a sorted
// vector of the same strings, and for key lookups the work the format
// makes unavoidable: decoding each probe's zstd block, one-shot, with a
// reused context and output buffer. The target is 1 us a lookup on 1M keys.
#include <benchmark/benchmark.h>
#include <zstd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "skarvel-fst/raw/build.h"
#include "skarvel-sstable/dictionary.h"
#include "skarvel-sstable/writer.h"
#include "skarvel_key_lookup_bench.h"

namespace {
namespace sstable_bench {

using skarvel::sstable::Bound;
using skarvel::sstable::Dictionary;

// One key set with everything measured against it. A key's index in `keys`, its value in `map` and
// its ordinal in the table are meant to be the same number, which holds only while `keys` is
// sorted and free of duplicates. The serialized bytes stay here beside the dictionary because the
// zstd floor reads blocks straight out of them.
struct Fixture {
  std::vector<std::string> keys;
  std::map<std::string, uint64_t> map;
  kavro::bench::KeyProbes probes;
  // Random ordinals below the key count, shared by the ordinal lookups and the range starts. There
  // are 4096, so with 1000 keys some must repeat.
  std::vector<uint64_t> ords;
  uint64_t table_bytes = 0;
  skarvel::OwnedBytes table;
  std::unique_ptr<Dictionary> dict;
};

// Builds the fixture for `n` keys once and hands the same one to every benchmark of that size,
// since the library may call a benchmark function several times while it settles the iteration
// count. The match is on `keys.size()`, so reuse depends on `relay_terms` returning exactly `n`
// keys.
const Fixture& fixture(size_t n) {
  // Held by pointer so that references already returned stay valid when the vector grows.
  static std::vector<std::unique_ptr<Fixture>> made;
  for (const auto& f : made) {
    if (f->keys.size() == n) return *f;
  }
  auto f = std::make_unique<Fixture>();
  f->keys = kavro::bench::relay_terms(n, 23);
  for (size_t i = 0; i < f->keys.size(); ++i) f->map.emplace(f->keys[i], i);
  skarvel::VecSink sink;
  skarvel::sstable::SSTableWriter w(sink, skarvel::sstable::ValueKind::kVoid);
  for (const std::string& k : f->keys) {
    if (!w.insert(k).ok()) std::abort();
  }
  // The table must be finished before the sink's bytes are measured and moved out below.
  if (!w.finish().ok()) std::abort();
  // Read before the move on the next line, which gives the buffer away.
  f->table_bytes = sink.bytes.size();
  f->table = skarvel::OwnedBytes(std::move(sink.bytes));
  auto d = Dictionary::open(skarvel::FileSlice(f->table));
  if (!d.ok()) std::abort();
  f->dict = std::make_unique<Dictionary>(std::move(d).value());
  f->probes = kavro::bench::key_probes(f->keys, 5);
  std::mt19937_64 rng(7);
  // The modulo keeps each ordinal in range and needs at least one key.
  for (int i = 0; i < 4096; ++i) f->ords.push_back(rng() % f->keys.size());
  made.push_back(std::move(f));
  // `f` is null after the move, so the result is taken from the vector.
  return *made.back();
}

// One iteration runs the whole probe set, and the items processed are iterations times probes, so
// the reported rate is per lookup. A missing key is a successful result with no value and just
// isn't counted; only a failed read aborts.
void table_lookups(benchmark::State& state, const std::vector<std::string>& probes, const Dictionary& d) {
  for (auto _ : state) {
    uint64_t found = 0;
    for (const std::string& k : probes) {
      auto r = d.term_ord(k);
      if (!r.ok()) std::abort();
      found += r->has_value() ? 1 : 0;
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * probes.size()));
}

void map_lookups(benchmark::State& state, const std::vector<std::string>& probes,
                 const std::map<std::string, uint64_t>& map) {
  for (auto _ : state) {
    uint64_t found = 0;
    // A map holds a key at most once, so `count` adds 0 or 1, the same tally as the table's loop.
    for (const std::string& k : probes) found += map.count(k);
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * probes.size()));
}

void BM_SSTableTermOrdPresent(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<size_t>(state.range(0)));
  table_lookups(state, f.probes.present, *f.dict);
  // The whole serialized table divided by the number of keys, not just the key data.
  state.counters["bytes/key"] = static_cast<double>(f.table_bytes) / static_cast<double>(f.keys.size());
}
BENCHMARK(BM_SSTableTermOrdPresent)->Arg(1000)->Arg(1 << 20);

void BM_SSTableTermOrdPresentFloorStdMap(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<size_t>(state.range(0)));
  map_lookups(state, f.probes.present, f.map);
}
BENCHMARK(BM_SSTableTermOrdPresentFloorStdMap)->Arg(1000)->Arg(1 << 20);

void BM_SSTableTermOrdPresentFloorSortedVector(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<size_t>(state.range(0)));
  kavro::bench::vector_lookups(state, f.probes.present, f.keys);
}
BENCHMARK(BM_SSTableTermOrdPresentFloorSortedVector)->Arg(1000)->Arg(1 << 20);

void BM_SSTableTermOrdAbsent(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<size_t>(state.range(0)));
  table_lookups(state, f.probes.absent, *f.dict);
}
BENCHMARK(BM_SSTableTermOrdAbsent)->Arg(1000)->Arg(1 << 20);

void BM_SSTableTermOrdAbsentFloorStdMap(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<size_t>(state.range(0)));
  map_lookups(state, f.probes.absent, f.map);
}
BENCHMARK(BM_SSTableTermOrdAbsentFloorStdMap)->Arg(1000)->Arg(1 << 20);

// The zstd frames of the blocks that `probes` look in (a raw block has none),
// found through the table's own index.
std::vector<std::span<const uint8_t>> probe_frames(const Fixture& f, const std::vector<std::string>& probes) {
  std::vector<std::span<const uint8_t>> frames;
  for (const std::string& k : probes) {
    // Only the block's address is looked up here; nothing is decoded.
    auto addr = f.dict->index().get_block_with_key(k);
    if (!addr.ok()) std::abort();
    if (!*addr) continue;
    // The address is a pair of byte offsets from the start of the table.
    const std::span<const uint8_t> block = f.table.as_slice().subspan((*addr)->start, (*addr)->end - (*addr)->start);
    // Byte 4 tells a zstd block (1) from others, and the frame starts at byte 5. The size test
    // comes first so that byte 4 exists and the frame isn't empty. Probes that share a block each
    // add its frame again, so ten probes into one block cost ten decodes.
    if (block.size() > 5 && block[4] == 1) frames.push_back(block.subspan(5));
  }
  return frames;
}

// Items are probes, so the figure reads beside the lookups': a probe whose
// block is raw costs nothing here.
void zstd_floor(benchmark::State& state, const Fixture& f, const std::vector<std::string>& probes) {
  // Collected before the timed loop, so finding the blocks isn't part of the floor.
  const std::vector<std::span<const uint8_t>> frames = probe_frames(f, probes);
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx(ZSTD_createDCtx(), &ZSTD_freeDCtx);
  size_t largest = 0;
  // Each frame must record its content size: zstd reports an unknown size or an error as a value
  // near 2^64, which the vector below could not allocate.
  for (const auto& fr : frames) largest = std::max<size_t>(largest, ZSTD_getFrameContentSize(fr.data(), fr.size()));
  std::vector<uint8_t> out(largest);
  for (auto _ : state) {
    size_t decoded = 0;
    for (const auto& fr : frames) {
      const size_t n = ZSTD_decompressDCtx(ctx.get(), out.data(), out.size(), fr.data(), fr.size());
      if (ZSTD_isError(n)) std::abort();
      decoded += n;
    }
    benchmark::DoNotOptimize(decoded);
    // Makes the compiler treat the decoded bytes as observed, so the writes to `out` are kept.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * probes.size()));
  // The share of probes that cost a decode: 3000 frames for 4000 probes gives 0.75. Read the
  // floor's rate with it, as the remaining probes count as items but do no work.
  state.counters["zstd blocks"] = static_cast<double>(frames.size()) / static_cast<double>(probes.size());
}

void BM_SSTableTermOrdPresentFloorZstd(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<size_t>(state.range(0)));
  zstd_floor(state, f, f.probes.present);
}
BENCHMARK(BM_SSTableTermOrdPresentFloorZstd)->Arg(1000)->Arg(1 << 20);

void BM_SSTableTermOrdAbsentFloorZstd(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<size_t>(state.range(0)));
  zstd_floor(state, f, f.probes.absent);
}
BENCHMARK(BM_SSTableTermOrdAbsentFloorZstd)->Arg(1000)->Arg(1 << 20);

void BM_SSTableOrdToTerm(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<size_t>(state.range(0)));
  // Reused across lookups so its capacity can be kept rather than allocated each time.
  std::string key;
  for (auto _ : state) {
    for (const uint64_t o : f.ords) {
      auto r = f.dict->ord_to_term(o, key);
      // Every ordinal is below the key count, so a lookup that finds nothing is as much a failure
      // as an error.
      if (!r.ok() || !*r) std::abort();
    }
    benchmark::DoNotOptimize(key.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * f.ords.size()));
}
BENCHMARK(BM_SSTableOrdToTerm)->Arg(1000)->Arg(1 << 20);

// The floor of an ordinal lookup: indexing the sorted vector.
void BM_SSTableOrdToTermFloorSortedVector(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<size_t>(state.range(0)));
  std::string key;
  for (auto _ : state) {
    // Copies the key, as a lookup that fills the caller's string must, rather than only taking its
    // address.
    for (const uint64_t o : f.ords) key.assign(f.keys[o]);
    benchmark::DoNotOptimize(key.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * f.ords.size()));
}
BENCHMARK(BM_SSTableOrdToTermFloorSortedVector)->Arg(1000)->Arg(1 << 20);

void BM_SSTableStreamAll(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // Opened inside the timed loop, so each pass includes the cost of starting a stream.
    auto s = f.dict->stream();
    uint64_t n = 0;
    while (true) {
      auto more = s->advance();
      if (!more.ok() || !*more) break;
      benchmark::DoNotOptimize(s->key().data());
      ++n;
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * f.keys.size()));
}
BENCHMARK(BM_SSTableStreamAll)->Arg(1000)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

void BM_SSTableStreamAllFloorStdMap(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    uint64_t n = 0;
    // The map iterates in key order, so it visits the same sequence as the table's stream.
    for (const auto& [k, v] : f.map) {
      benchmark::DoNotOptimize(k.data());
      ++n;
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * f.keys.size()));
}
BENCHMARK(BM_SSTableStreamAllFloorStdMap)->Arg(1000)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// Bounded streams of about 100 keys from a random start: a seek, then a short walk.
void BM_SSTableStreamRange100(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<size_t>(state.range(0)));
  const size_t step = 100;
  // Kept across iterations, because ranges near the end are shorter and the items must be the keys
  // really visited.
  uint64_t n = 0;
  size_t i = 0;
  for (auto _ : state) {
    // Cycles through the random starts, wrapping after the last one.
    const size_t lo = f.ords[i++ % f.ords.size()];
    // Clamped to the last key, which is excluded. With 1000 keys, a start of 10 ends at 110 and
    // yields 100 keys, 950 ends at 999 and yields 49, and 999 yields none.
    const size_t hi = std::min(lo + step, f.keys.size() - 1);
    auto s = f.dict->range(Bound::included(f.keys[lo]), Bound::excluded(f.keys[hi]));
    while (true) {
      auto more = s->advance();
      if (!more.ok() || !*more) break;
      ++n;
    }
  }
  benchmark::DoNotOptimize(n);
  state.SetItemsProcessed(static_cast<int64_t>(n));
}
BENCHMARK(BM_SSTableStreamRange100)->Arg(1000)->Arg(1 << 20);

// A floor of the bounded streams: `walk(lo, hi)` visits the keys [lo, hi) by ordinal and counts them.
template <typename Walk>
void range_floor(benchmark::State& state, const Fixture& f, Walk walk) {
  uint64_t n = 0;
  size_t i = 0;
  for (auto _ : state) {
    const size_t lo = f.ords[i++ % f.ords.size()];
    // The same starts and the same clamp as the table's bounded stream, so both sides walk equal
    // ranges. The bounds are passed as strings, so the walk has to seek for them too.
    n += walk(f.keys[lo], f.keys[std::min<size_t>(lo + 100, f.keys.size() - 1)]);
  }
  benchmark::DoNotOptimize(n);
  state.SetItemsProcessed(static_cast<int64_t>(n));
}

void BM_SSTableStreamRange100FloorStdMap(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<size_t>(state.range(0)));
  range_floor(state, f, [&](const std::string& lo, const std::string& hi) {
    uint64_t n = 0;
    // The first key not below `hi`, which is `hi` itself, so the walk stops just before it as the
    // excluded bound does.
    const auto end = f.map.lower_bound(hi);
    for (auto it = f.map.lower_bound(lo); it != end; ++it) {
      benchmark::DoNotOptimize(it->first.data());
      ++n;
    }
    return n;
  });
}
BENCHMARK(BM_SSTableStreamRange100FloorStdMap)->Arg(1000)->Arg(1 << 20);

void BM_SSTableStreamRange100FloorSortedVector(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<size_t>(state.range(0)));
  range_floor(state, f, [&](const std::string& lo, const std::string& hi) {
    uint64_t n = 0;
    auto it = std::lower_bound(f.keys.begin(), f.keys.end(), lo);
    // Searching from `it` is enough because `lo` never sorts after `hi`; when they are equal the
    // range is empty.
    const auto end = std::lower_bound(it, f.keys.end(), hi);
    for (; it != end; ++it) {
      benchmark::DoNotOptimize(it->data());
      ++n;
    }
    return n;
  });
}
BENCHMARK(BM_SSTableStreamRange100FloorSortedVector)->Arg(1000)->Arg(1 << 20);

}  // namespace sstable_bench
}  // namespace
