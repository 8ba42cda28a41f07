// FST lookups (present and absent keys), streams and builds on relay-shaped
// terms (words, 8-byte sequence numbers, 32-byte keys), each beside its
// floor: binary search over a sorted vector of the same strings, and the
// bytes of `zstd -3` over the key list for size. TermInfoStore::get by
// random ordinal.
#include <benchmark/benchmark.h>

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "skarvel-fst/raw/build.h"
#include "skarvel-fst/raw/fst.h"
#include "skarvel/src/termdict/term_info_store.h"
#include "skarvel_key_lookup_bench.h"

namespace {
namespace fst_bench {

std::vector<uint8_t> build(const std::vector<std::string>& keys) {
  skarvel::fst::FstBuilder b;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!b.insert(keys[i], i).ok()) std::abort();
  }
  return std::move(b.finish()).value();
}

struct Fixture {
  std::vector<std::string> keys;
  kavro::bench::KeyProbes probes;
  skarvel::fst::Fst fst;
};

const Fixture& fixture(size_t n) {
  static std::vector<std::unique_ptr<Fixture>> made;
  for (const auto& f : made) {
    if (f->keys.size() == n) return *f;
  }
  auto f = std::make_unique<Fixture>();
  f->keys = kavro::bench::relay_terms(n, 17);
  f->probes = kavro::bench::key_probes(f->keys, 3);
  f->fst = std::move(skarvel::fst::open_fst(skarvel::OwnedBytes(build(f->keys)))).value();
  made.push_back(std::move(f));
  return *made.back();
}

void lookups(benchmark::State& state, const std::vector<std::string>& probes, const skarvel::fst::Fst& fst) {
  for (auto _ : state) {
    uint64_t found = 0;
    for (const std::string& k : probes) {
      auto v = fst.get(k);
      found += v.ok() && v->has_value() ? 1 : 0;
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * probes.size()));
}

uint64_t vector_bytes(const std::vector<std::string>& keys) {
  uint64_t bytes = keys.capacity() * sizeof(std::string);
  for (const std::string& k : keys) bytes += k.capacity() > 15 ? k.capacity() + 1 : 0;
  return bytes;
}

void BM_FstGetPresent(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<size_t>(state.range(0)));
  lookups(state, f.probes.present, f.fst);
  state.counters["bytes/key"] = static_cast<double>(f.fst.bytes().len()) / static_cast<double>(f.keys.size());
}
BENCHMARK(BM_FstGetPresent)->Arg(1000)->Arg(1 << 20);

void BM_FstGetPresentFloorSortedVector(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<size_t>(state.range(0)));
  kavro::bench::vector_lookups(state, f.probes.present, f.keys);
  state.counters["bytes/key"] = static_cast<double>(vector_bytes(f.keys)) / static_cast<double>(f.keys.size());
}
BENCHMARK(BM_FstGetPresentFloorSortedVector)->Arg(1000)->Arg(1 << 20);

void BM_FstGetAbsent(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<size_t>(state.range(0)));
  lookups(state, f.probes.absent, f.fst);
}
BENCHMARK(BM_FstGetAbsent)->Arg(1000)->Arg(1 << 20);

void BM_FstGetAbsentFloorSortedVector(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<size_t>(state.range(0)));
  kavro::bench::vector_lookups(state, f.probes.absent, f.keys);
}
BENCHMARK(BM_FstGetAbsentFloorSortedVector)->Arg(1000)->Arg(1 << 20);

void BM_FstStreamKeys(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto s = skarvel::fst::FstStream::all(f.fst);
    uint64_t n = 0;
    while (true) {
      auto more = s->next();
      if (!more.ok() || !*more) break;
      benchmark::DoNotOptimize(s->key().data());
      ++n;
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * f.keys.size()));
}
BENCHMARK(BM_FstStreamKeys)->Arg(1000)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

void BM_FstBuild(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<size_t>(state.range(0)));
  uint64_t bytes = 0;
  for (auto _ : state) {
    const std::vector<uint8_t> built = build(f.keys);
    bytes = built.size();
    benchmark::DoNotOptimize(built.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * f.keys.size()));
  state.counters["bytes/key"] = static_cast<double>(bytes) / static_cast<double>(f.keys.size());
}
BENCHMARK(BM_FstBuild)->Arg(1000)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// How the size splits: the same keys with every output 0 (the FST's share
// of the ordinals is the difference), beside the bare key bytes.
void BM_FstBuildKeysOnly(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<size_t>(state.range(0)));
  uint64_t bytes = 0;
  for (auto _ : state) {
    skarvel::fst::FstBuilder b;
    for (const std::string& k : f.keys) {
      if (!b.insert(k, 0).ok()) std::abort();
    }
    bytes = std::move(b.finish()).value().size();
  }
  uint64_t key_bytes = 0;
  for (const std::string& k : f.keys) key_bytes += k.size();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * f.keys.size()));
  state.counters["bytes/key"] = static_cast<double>(bytes) / static_cast<double>(f.keys.size());
  state.counters["key_bytes/key"] = static_cast<double>(key_bytes) / static_cast<double>(f.keys.size());
}
BENCHMARK(BM_FstBuildKeysOnly)->Arg(1000)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// The size floor: the key list (each key after its length byte) through zstd at level 3.
void BM_FstBuildFloorZstd3KeyList(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<size_t>(state.range(0)));
  std::string list;
  for (const std::string& k : f.keys) {
    list.push_back(static_cast<char>(k.size()));
    list += k;
  }
  std::vector<char> out(ZSTD_compressBound(list.size()));
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = ZSTD_compress(out.data(), out.size(), list.data(), list.size(), 3);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * f.keys.size()));
  state.counters["bytes/key"] = static_cast<double>(bytes) / static_cast<double>(f.keys.size());
}
BENCHMARK(BM_FstBuildFloorZstd3KeyList)->Arg(1000)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

void BM_TermInfoStoreGet(benchmark::State& state) {
  const auto n = static_cast<uint64_t>(state.range(0));
  std::mt19937_64 rng(9);
  skarvel::TermInfoStoreWriter w;
  uint64_t post = 0;
  uint64_t pos = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t pl = rng() % 400;
    const uint64_t ql = rng() % 900;
    if (!w.write_term_info(skarvel::TermInfo{static_cast<uint32_t>(rng() % 200), {post, post + pl}, {pos, pos + ql}}).ok()) {
      std::abort();
    }
    post += pl;
    pos += ql;
  }
  skarvel::VecSink sink;
  if (!w.serialize(sink).ok()) std::abort();
  const auto store =
      std::move(skarvel::TermInfoStore::open(skarvel::FileSlice(skarvel::OwnedBytes(std::move(sink.bytes))))).value();
  std::vector<uint64_t> ords;
  for (int i = 0; i < 4096; ++i) ords.push_back(rng() % n);
  for (auto _ : state) {
    uint64_t sum = 0;
    for (const uint64_t o : ords) {
      auto info = store.get(o);
      sum += info.ok() ? info->postings_range.start : 0;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * ords.size()));
}
BENCHMARK(BM_TermInfoStoreGet)->Arg(1000)->Arg(1 << 20);

// The floor of a get: the two places it reads, touched by bare 8-byte loads
// with no decoding. A store of n infos is one 39-byte meta per 256 ordinals
// followed by the blocks' bit-packed entries; the floor lays out buffers of
// those sizes (the entries at the widths the store above picks: 16, 17 and 8
// bits) and, per random ordinal, loads its block's meta and then the word
// holding its entry, at an address taken from the meta as get() does.
void BM_TermInfoStoreGetFloorRandomLoads(benchmark::State& state) {
  const auto n = static_cast<uint64_t>(state.range(0));
  constexpr uint64_t kBlock = 256;
  constexpr uint64_t kMetaLen = 39;
  constexpr uint64_t kEntryBits = 16 + 17 + 8;
  const uint64_t blocks = (n + kBlock - 1) / kBlock;
  const uint64_t block_bytes = ((kBlock - 1) * kEntryBits + 7) / 8 + 8;
  std::vector<uint8_t> metas(blocks * kMetaLen + 8);
  std::vector<uint8_t> bits(blocks * block_bytes + 16);
  for (uint64_t b = 0; b < blocks; ++b) {
    const uint64_t offset = b * block_bytes;
    std::memcpy(metas.data() + b * kMetaLen, &offset, 8);
  }
  std::mt19937_64 rng(9);
  std::vector<uint64_t> ords;
  for (int i = 0; i < 4096; ++i) ords.push_back(rng() % n);
  for (auto _ : state) {
    uint64_t sum = 0;
    for (const uint64_t o : ords) {
      uint64_t offset;
      std::memcpy(&offset, metas.data() + (o / kBlock) * kMetaLen, 8);
      uint64_t word;
      std::memcpy(&word, bits.data() + offset + (o % kBlock) * kEntryBits / 8, 8);
      sum += word;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * ords.size()));
}
BENCHMARK(BM_TermInfoStoreGetFloorRandomLoads)->Arg(1000)->Arg(1 << 20);

}  // namespace fst_bench
}  // namespace
