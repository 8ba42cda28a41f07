// Relay-shaped sorted keys, lookup probes drawn from them, and the floor both
// key-lookup benchmarks measure beside their structure: binary search over a
// sorted vector of the same strings.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "skarvel-fst/tests/relay_keys.h"

namespace kavro::bench {

// n distinct relay-shaped keys in byte order.
inline std::vector<std::string> relay_terms(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::string> keys;
  keys.reserve(n + n / 8);
  while (keys.size() < n + n / 8) keys.push_back(skarvel::fst::test::relay_shaped_key(rng, keys.size()));
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  keys.resize(std::min(keys.size(), n));
  return keys;
}

// Keys drawn at random from a sorted key list, and near misses of them (last
// byte flipped) that are not in the list.
struct KeyProbes {
  std::vector<std::string> present;
  std::vector<std::string> absent;
};

inline KeyProbes key_probes(const std::vector<std::string>& sorted_keys, uint64_t seed) {
  KeyProbes p;
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 4096; ++i) {
    const std::string& k = sorted_keys[rng() % sorted_keys.size()];
    p.present.push_back(k);
    std::string miss = k;
    miss.back() = static_cast<char>(miss.back() ^ 0x5A);
    if (!std::binary_search(sorted_keys.begin(), sorted_keys.end(), miss)) p.absent.push_back(miss);
  }
  return p;
}

inline void vector_lookups(benchmark::State& state, const std::vector<std::string>& probes,
                           const std::vector<std::string>& sorted_keys) {
  for (auto _ : state) {
    uint64_t found = 0;
    for (const std::string& k : probes) found += std::binary_search(sorted_keys.begin(), sorted_keys.end(), k) ? 1 : 0;
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * probes.size()));
}

}  // namespace kavro::bench
