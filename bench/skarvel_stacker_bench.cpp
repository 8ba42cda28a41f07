// Arena hash map inserts against absl::flat_hash_map<std::string, uint32_t>
// and std::unordered_map on relay-shaped keys (words, 8-byte sequence
// numbers, 32-byte keys), with the bytes each holds; exponential-list
// appends against std::vector inserts.
#include <benchmark/benchmark.h>

#include <absl/container/flat_hash_map.h>

#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "skarvel-stacker/expull.h"
#include "skarvel-stacker/shared_arena_hashmap.h"

namespace {

// Each key about twice, in random order.
std::vector<std::string> relay_keys(size_t n) {
  // The fixed seed makes each call with the same n return the same keys in the same order, so the
  // map benchmarks insert identical input.
  std::mt19937_64 rng(5);
  std::vector<std::string> distinct;
  for (size_t i = 0; i < n / 2; ++i) {
    switch (i % 3) {
      case 0: {
        std::string w;
        // The length is drawn once, in the loop's initialiser, and gives 3 to 10 letters.
        for (size_t len = 3 + rng() % 8; w.size() < len;) w.push_back(static_cast<char>('a' + rng() % 26));
        // The index keeps words distinct: letters come first and digits last, so two words with
        // different i can never be equal.
        distinct.push_back(w + std::to_string(i));
        break;
      }
      case 1: {
        const uint64_t seq = rng();
        // The length is passed explicitly because the raw number may contain zero bytes, which
        // would end a C string early.
        distinct.emplace_back(reinterpret_cast<const char*>(&seq), 8);
        break;
      }
      default: {
        std::string k(32, '\0');
        for (char& c : k) c = static_cast<char>(rng());
        distinct.push_back(k);
      }
    }
  }
  // Doubling the distinct keys makes half of the operations inserts and half updates: n = 1048576
  // gives 524288 distinct keys, each present twice.
  std::vector<std::string> keys = distinct;
  keys.insert(keys.end(), distinct.begin(), distinct.end());
  std::shuffle(keys.begin(), keys.end(), rng);
  return keys;
}

// Heap bytes of a std::string beyond its own object (short strings are inline).
size_t heap_bytes(const std::string& s) { return s.size() > 15 ? s.size() + 1 : 0; }

void BM_ArenaHashMapInsert(benchmark::State& state) {
  const std::vector<std::string> keys = relay_keys(static_cast<size_t>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    // A new map each iteration means growth from empty is timed every time; the keys are built
    // once, outside the loop.
    skarvel::ArenaHashMap map;
    for (const std::string& k : keys)
      benchmark::DoNotOptimize(map.mutate_or_create<uint32_t>(k, [](std::optional<uint32_t> v) { return v.value_or(0) + 1; }));
    bytes = map.mem_usage();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keys.size()));
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ArenaHashMapInsert)->Arg(1 << 20);

void BM_ArenaHashMapInsertVsAbslFlatHashMap(benchmark::State& state) {
  const std::vector<std::string> keys = relay_keys(static_cast<size_t>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    absl::flat_hash_map<std::string, uint32_t> map;
    // operator[] starts a missing key at 0, so the counts match those of value_or(0) + 1 in the
    // arena benchmark.
    for (const std::string& k : keys) ++map[k];
    // Each slot, full or empty, costs its pair plus one control byte: a 40-byte pair counts as 41.
    bytes = map.capacity() * (sizeof(std::pair<const std::string, uint32_t>) + 1);
    // An 8-byte key adds nothing here and a 32-byte key adds 33.
    for (const auto& [k, v] : map) bytes += heap_bytes(k);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keys.size()));
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ArenaHashMapInsertVsAbslFlatHashMap)->Arg(1 << 20);

void BM_ArenaHashMapInsertVsUnorderedMap(benchmark::State& state) {
  const std::vector<std::string> keys = relay_keys(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::unordered_map<std::string, uint32_t> map;
    for (const std::string& k : keys) ++map[k];
    benchmark::DoNotOptimize(map.size());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keys.size()));
}
BENCHMARK(BM_ArenaHashMapInsertVsUnorderedMap)->Arg(1 << 20);

// Postings-like appends: 1 to 3 bytes to one of many lists at a time, the
// list of each append.
constexpr uint8_t kRecord[3] = {1, 2, 0x83};
std::vector<uint32_t> list_of_each_append(size_t n) {
  std::mt19937 rng(3);
  std::vector<uint32_t> which(n);
  // The modulus must not exceed the 10000 lists that both append benchmarks create, since the
  // result indexes them unchecked.
  for (uint32_t& w : which) w = rng() % 10000;
  return which;
}

void BM_ExpullAppend(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  const std::vector<uint32_t> which = list_of_each_append(n);
  for (auto _ : state) {
    // Declared before the lists, the arena outlives them, as locals are destroyed in reverse
    // order.
    skarvel::MemoryArena arena;
    std::vector<skarvel::ExpUnrolledLinkedList> lists(10000);
    // The record's prefix grows with i: one byte at i = 0, two at 1, three at 2, then one again.
    for (size_t i = 0; i < n; ++i) lists[which[i]].append_bytes(arena, std::span(kRecord, 1 + i % 3));
    benchmark::DoNotOptimize(lists.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_ExpullAppend)->Arg(1 << 20);

void BM_ExpullAppendVsVectorInsert(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  const std::vector<uint32_t> which = list_of_each_append(n);
  for (auto _ : state) {
    std::vector<std::vector<uint8_t>> lists(10000);
    // The same prefix lengths as in the arena version, so both write identical bytes to each list.
    for (size_t i = 0; i < n; ++i) lists[which[i]].insert(lists[which[i]].end(), kRecord, kRecord + 1 + i % 3);
    benchmark::DoNotOptimize(lists.data());
  }
  // An item is one append, whatever its length, so this is not a byte rate.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_ExpullAppendVsVectorInsert)->Arg(1 << 20);

}  // namespace
