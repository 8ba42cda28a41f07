// The memtable: puts per second, merged point and range reads with the index
// changes in LMDB (0 layers), in the open layer (1) or split between a frozen
// and the open layer (2), deleting index values, reader latency while merge
// turns run on a writer thread (beside plain LMDB writes), and the memory one
// value slot costs.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/endian.h"
#include "bench_util.h"
#include "store/index_entries.h"
#include "store/record_reads.h"
#include "store/store.h"
#include "tables/tables.h"

namespace {
namespace memtable_bench {

using namespace kavro;
namespace fs = std::filesystem;

constexpr uint64_t kMapSize = uint64_t{8} << 30;
constexpr size_t kPutsPerCommit = 10000;

std::string key_bytes(uint64_t tag, size_t n) {
  std::string out;
  std::mt19937_64 r(tag);
  while (out.size() < n) {
    uint64_t w = r();
    for (int b = 0; b < 8 && out.size() < n; ++b) out.push_back(static_cast<char>(w >> (8 * b)));
  }
  return out;
}

// A tags key as the store builds it: name length, name, value length, a
// 32-byte value, kind.
std::string tags_key(uint64_t i) {
  std::string k = std::string("\x01p\x20", 3) + key_bytes(i, 32);
  append_u16be(k, 1);
  return k;
}

// The tags keys 0 to n - 1.
std::vector<std::string> tags_keys(size_t n) {
  std::vector<std::string> keys;
  keys.reserve(n);
  for (size_t i = 0; i < n; ++i) keys.push_back(tags_key(i));
  return keys;
}

std::string index_value(uint32_t created_at, uint64_t seq) { return IndexValue{created_at, seq}.encode(); }

// A store in a directory of its own, removed afterwards.
struct BenchStore {
  fs::path dir;
  std::shared_ptr<Store> store;

  BenchStore() {
    std::string t = (fs::temp_directory_path() / "kavro-bench-XXXXXX").string();
    if (!mkdtemp(t.data())) std::abort();
    dir = t;
    fs::create_directories(dir / "bodies");
    auto envs = Environments::open(dir.string(), kMapSize);
    if (!envs) std::abort();
    auto bodies = (*envs)->add_bodies((dir / "bodies").string(), kMapSize);
    if (!bodies) std::abort();
    auto tables = open_tables(**envs, *bodies);
    if (!tables) std::abort();
    store = std::make_shared<Store>(*envs, *tables, *bodies);
  }
  ~BenchStore() {
    store.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Puts (key, value) pairs into column col through committed write
  // transactions; the commit number of the last.
  template <typename Gen>
  uint64_t commit_puts(uint8_t col, size_t count, Gen gen) {
    uint64_t last = 0;
    std::string key, value;
    for (size_t done = 0; done < count;) {
      auto w = store->begin_write();
      if (!w) std::abort();
      for (size_t i = 0; i < kPutsPerCommit && done < count; ++i, ++done) {
        gen(done, key, value);
        store->memtable().put(col, key, value, w->commit_number());
      }
      last = w->commit_number();
      if (!w->commit()) std::abort();
    }
    return last;
  }

  void merge_all() {
    if (!store->memtable().merge_all(*store->envs, store->tables)) std::abort();
  }
};

// Fills `store` so that its data lies in LMDB (layers 0), in the open layer
// (1) or half in a frozen layer and half in the open one (2).
template <typename Gen>
void fill_layers(BenchStore& bs, int layers, uint8_t col, size_t count, Gen gen) {
  if (layers == 2) {
    uint64_t bound = bs.commit_puts(col, count / 2, gen);
    // Frozen, and left unmerged: readers see both layers.
    bs.store->memtable().freeze(bound);
    bs.commit_puts(col, count - count / 2, [&](size_t i, std::string& k, std::string& v) { gen(count / 2 + i, k, v); });
    return;
  }
  bs.commit_puts(col, count, gen);
  if (layers == 0) bs.merge_all();
}

// ---------------------------------------------------------------------------
// Puts

// One put per iteration into a layer of up to 1M slots (a fresh layer then),
// the change set handed over every 10,000 puts as a commit would.
void BM_MemtablePut(benchmark::State& state) {
  const uint8_t col = static_cast<uint8_t>(state.range(0));
  const size_t distinct = static_cast<size_t>(state.range(1));
  constexpr size_t kLayerSlots = 1'000'000;
  std::vector<std::string> keys;
  keys.reserve(distinct);
  for (size_t i = 0; i < distinct; ++i) keys.push_back(col == kColumnIds ? key_bytes(i, 32) : tags_key(i));
  Tables tables{};
  auto columns = columns_of(tables);
  auto mt = std::make_unique<Memtable>(columns);
  std::mt19937 rng(7);
  uint64_t seq = 0;
  size_t in_layer = 0;
  for (auto _ : state) {
    if (in_layer == kLayerSlots) {
      state.PauseTiming();
      mt = std::make_unique<Memtable>(columns);
      in_layer = 0;
      state.ResumeTiming();
    }
    ++seq;
    if (col == kColumnIds) {
      // A new event's id: every key once.
      mt->put(col, keys[seq % distinct], u64be(seq), 1);
    } else {
      mt->put(col, keys[rng() % distinct], index_value(1700000000 + (rng() & 0xFFFF), seq), 1);
    }
    if (++in_layer % kPutsPerCommit == 0) benchmark::DoNotOptimize(mt->take_change_set());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MemtablePut)
    ->ArgNames({"col", "keys"})
    ->Args({kColumnIds, 1'000'000})
    ->Args({4, 100'000})
    ->Args({kColumnTags, 100'000})
    ->Args({kColumnTags, 1'000});

// ---------------------------------------------------------------------------
// Reads with 0, 1 and 2 layers

// Point reads of ids: arg 0 the layers, arg 1 whether the keys are absent.
void BM_IdsPointRead(benchmark::State& state) {
  const int layers = static_cast<int>(state.range(0));
  const bool miss = state.range(1) != 0;
  constexpr size_t kKeys = 200'000;
  BenchStore bs;
  fill_layers(bs, layers, kColumnIds, kKeys, [](size_t i, std::string& k, std::string& v) {
    k = key_bytes(i, 32);
    v = u64be(i + 1);
  });
  std::vector<std::string> keys;
  for (size_t i = 0; i < 4096; ++i) keys.push_back(key_bytes((i * 48271) % kKeys + (miss ? kKeys : 0), 32));
  auto txn = bs.store->begin_read();
  if (!txn) std::abort();
  size_t i = 0, found = 0;
  for (auto _ : state) {
    auto r = get_with_memtable(*txn, bs.store->tables.ids, keys[i++ & 4095]);
    if (!r) std::abort();
    found += r->has_value();
  }
  if (found != (miss ? 0 : static_cast<size_t>(state.iterations()))) state.SkipWithError("wrong answers");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IdsPointRead)
    ->ArgNames({"layers", "miss"})
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->Iterations(2'000'000);

// A scan of one tags key's ~50 values, ascending.
void BM_TagsRangeRead(benchmark::State& state) {
  const int layers = static_cast<int>(state.range(0));
  constexpr size_t kKeys = 2'000, kPerKey = 50;
  BenchStore bs;
  const std::vector<std::string> keys = tags_keys(kKeys);
  std::mt19937 rng(11);
  // Key-major interleaving: both layers hold values of every key.
  fill_layers(bs, layers, kColumnTags, kKeys * kPerKey, [&](size_t i, std::string& k, std::string& v) {
    k = keys[i % kKeys];
    v = index_value(1700000000 + (rng() & 0xFFFFF), i + 1);
  });
  auto txn = bs.store->begin_read();
  if (!txn) std::abort();
  const MemtableView* view = txn->memtable_view();
  size_t i = 0, values = 0;
  for (auto _ : state) {
    auto st = scan_values(*txn, view, bs.store->tables.tags, keys[(i++ * 7919) % kKeys], false,
                          [&](std::string_view) {
                            ++values;
                            return true;
                          });
    if (!st) std::abort();
  }
  if (values != static_cast<size_t>(state.iterations()) * kPerKey) state.SkipWithError("wrong answers");
  state.SetItemsProcessed(state.iterations());
  state.counters["values"] = benchmark::Counter(static_cast<double>(values), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TagsRangeRead)->ArgName("layers")->DenseRange(0, 2)->Iterations(200'000);

// ---------------------------------------------------------------------------
// Unindexing

// Store::delete_value of tags values, each once, in write transactions of
// 10,000: the values in LMDB (layers 0) or in the open layer (1).
void BM_DeleteValue(benchmark::State& state) {
  const int layers = static_cast<int>(state.range(0));
  constexpr size_t kKeys = 2'000, kPerKey = 100;
  BenchStore bs;
  const std::vector<std::string> keys = tags_keys(kKeys);
  std::vector<std::pair<size_t, std::string>> values;
  std::mt19937 rng(17);
  fill_layers(bs, layers, kColumnTags, kKeys * kPerKey, [&](size_t i, std::string& k, std::string& v) {
    k = keys[i % kKeys];
    v = index_value(1700000000 + (rng() & 0xFFFFF), i + 1);
    values.emplace_back(i % kKeys, v);
  });
  std::shuffle(values.begin(), values.end(), rng);
  Store& s = *bs.store;
  std::optional<WriteTxn> w;
  size_t i = 0, deleted = 0;
  for (auto _ : state) {
    if (!w) {
      auto b = s.begin_write();
      if (!b) std::abort();
      w.emplace(std::move(b).value());
    }
    const auto& [k, v] = values[i++ % values.size()];
    auto r = delete_value(s, *w, s.tables.tags, keys[k], v);
    if (!r) std::abort();
    deleted += *r;
    if (i % kPutsPerCommit == 0) {
      if (!w->commit()) std::abort();
      w.reset();
    }
  }
  if (w && !w->commit()) std::abort();
  if (deleted != static_cast<size_t>(state.iterations())) state.SkipWithError("wrong answers");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DeleteValue)->ArgName("layers")->Arg(0)->Arg(1)->Iterations(200'000);

// ---------------------------------------------------------------------------
// Readers while a merge runs

// Each iteration: begin a read and scan the first 50 values of one tags key.
// The writer thread: 1, merge turns of 10,000 slots over a frozen layer of 1M
// slots, refilling the open layer (commits of 10,000 puts) when the merge is
// done; 0, none (the same layer, idle); 2, the reference: transactions of
// 10,000 plain LMDB puts into the table, as fast as it goes. Keys gain values
// in LMDB as the writer runs, so the scan stops at 50 values: every case reads
// as many. Per-read latency as counters (microseconds): over all reads, and
// for the writer's case split by what it was doing while the read ran (a read
// that saw it refill the open layer counts as refilling).
void BM_ReadDuringMerge(benchmark::State& state) {
  const int writing = static_cast<int>(state.range(0));
  const bool merging = writing == 1;
  constexpr size_t kKeys = 20'000, kPerKey = 50;
  BenchStore bs;
  const std::vector<std::string> keys = tags_keys(kKeys);
  std::mt19937 rng(13);
  uint64_t seq = 0;
  auto gen = [&](size_t i, std::string& k, std::string& v) {
    k = keys[i % kKeys];
    v = index_value(1700000000 + (rng() & 0xFFFFF), ++seq);
  };
  bs.commit_puts(kColumnTags, kKeys * kPerKey, gen);

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> turns{0};
  enum Phase : int { kMergeTurns = 0, kRefilling = 1 };
  std::atomic<int> phase{kMergeTurns};
  std::thread writer;
  if (merging) {
    writer = std::thread([&] {
      Store& s = *bs.store;
      while (!stop.load()) {
        if (!s.memtable().is_merging() && s.memtable().newest_layer_keys() == 0) {
          phase = kRefilling;
          bs.commit_puts(kColumnTags, kKeys * kPerKey, gen);
          phase = kMergeTurns;
        }
        if (!s.memtable().merge(*s.envs, s.tables, 10'000)) std::abort();
        turns.fetch_add(1);
      }
    });
  } else if (writing == 2) {
    writer = std::thread([&] {
      Store& s = *bs.store;
      std::string k, v;
      size_t n = 0;
      while (!stop.load()) {
        auto w = s.envs->begin_write();
        if (!w) std::abort();
        for (size_t j = 0; j < kPutsPerCommit; ++j) {
          gen(n++, k, v);
          if (!w->put(s.tables.tags, k, v, MDB_NODUPDATA)) std::abort();
        }
        if (!Txn::commit(std::move(*w))) std::abort();
        turns.fetch_add(1);
      }
    });
  }
  // Reads begin once the writer has begun (a merge turn first freezes the layer).
  if (writer.joinable())
    while (turns.load() == 0) std::this_thread::yield();

  std::vector<double> us, us_merging, us_refilling;
  us.reserve(1 << 20);
  size_t i = 0, values = 0;
  for (auto _ : state) {
    const int phase_before = phase.load(std::memory_order_relaxed);
    auto t0 = std::chrono::steady_clock::now();
    auto txn = bs.store->begin_read();
    if (!txn) std::abort();
    size_t read = 0;
    auto st = scan_values(*txn, txn->memtable_view(), bs.store->tables.tags, keys[(i++ * 7919) % kKeys], false,
                          [&](std::string_view) { return ++read < kPerKey; });
    values += read;
    if (!st) std::abort();
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (merging) {
      const bool refilling = phase_before == kRefilling || phase.load(std::memory_order_relaxed) == kRefilling;
      (refilling ? us_refilling : us_merging).push_back(us.back());
    }
  }
  stop = true;
  if (writer.joinable()) writer.join();
  auto at = [](std::vector<double>& v, double q) {
    if (v.empty()) return 0.0;
    const size_t n = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n), v.end());
    return v[n];
  };
  state.counters["p50_us"] = at(us, 0.50);
  state.counters["p99_us"] = at(us, 0.99);
  state.counters["p999_us"] = at(us, 0.999);
  state.counters["max_us"] = us.empty() ? 0.0 : *std::max_element(us.begin(), us.end());
  if (merging) {
    state.counters["merging_p50_us"] = at(us_merging, 0.50);
    state.counters["merging_p99_us"] = at(us_merging, 0.99);
    state.counters["refilling_p99_us"] = at(us_refilling, 0.99);
    state.counters["refilling_share"] =
        static_cast<double>(us_refilling.size()) / static_cast<double>(std::max<size_t>(1, us.size()));
  }
  state.counters["writer_turns"] = static_cast<double>(turns.load());
  state.counters["values_per_read"] = static_cast<double>(values) / static_cast<double>(std::max<size_t>(1, us.size()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadDuringMerge)->ArgName("writer")->Arg(0)->Arg(1)->Arg(2)->Iterations(200'000)->UseRealTime();

// ---------------------------------------------------------------------------
// Memory per slot

size_t heap_in_use() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

using kavro::bench::resident_bytes;

// Fills one layer with `slots` slots, `per_key` values under each key, in
// column `col` (ids: one value per key); heap and resident bytes per slot.
void BM_MemtableBytesPerSlot(benchmark::State& state) {
  const size_t slots = static_cast<size_t>(state.range(0));
  const size_t per_key = static_cast<size_t>(state.range(1));
  const uint8_t col = static_cast<uint8_t>(state.range(2));
  const size_t nkeys = slots / per_key;
  double heap_per = 0, rss_per = 0;
  for (auto _ : state) {
    malloc_trim(0);
    size_t heap0 = heap_in_use(), rss0 = resident_bytes();
    auto mt = std::make_unique<Memtable>(columns_of(Tables{}));
    std::string key;
    for (size_t i = 0; i < slots; ++i) {
      // Round robin over the keys, as traffic spreads over them.
      size_t k = i % nkeys;
      key = col == kColumnIds ? key_bytes(k, 32) : tags_key(k);
      if (col == kColumnIds) mt->put(col, key, u64be(i + 1), 1);
      else mt->put(col, key, index_value(1700000000 + static_cast<uint32_t>(i / nkeys), i + 1), 1);
      if ((i + 1) % 65536 == 0) mt->take_change_set();
    }
    // The second hand-over leaves a buffer of capacity 0.
    mt->take_change_set();
    mt->take_change_set();
    heap_per = static_cast<double>(heap_in_use() - heap0) / static_cast<double>(slots);
    rss_per = static_cast<double>(resident_bytes() - rss0) / static_cast<double>(slots);
    state.PauseTiming();
    mt.reset();
    state.ResumeTiming();
  }
  state.counters["heap_bytes_per_slot"] = heap_per;
  state.counters["rss_bytes_per_slot"] = rss_per;
}
// The 10M cases take a few GB and a while: skip them with
// --benchmark_filter='BytesPerSlot/slots:1000000/'.
BENCHMARK(BM_MemtableBytesPerSlot)
    ->ArgNames({"slots", "per_key", "col"})
    ->Args({1'000'000, 1, kColumnIds})
    ->Args({1'000'000, 10, kColumnTags})
    ->Args({1'000'000, 50, kColumnTags})
    ->Args({10'000'000, 1, kColumnIds})
    ->Args({10'000'000, 10, kColumnTags})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace memtable_bench
}  // namespace
