// What the benchmarks over a generated store share: stopping on a failed
// setup step, a store opened the way the relay lays it out, filters from
// JSON text, and timings as seconds and quantiles.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "filter/filter.h"
#include "json/json.h"
#include "memtable/memtable.h"
#include "store/store.h"
#include "tables/tables.h"

namespace kavro::bench {

// The value of a setup step that must succeed; otherwise the benchmark stops
// with what failed.
template <typename R>
auto or_die(R r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "bench: %s: %s\n", what, r.error().message().c_str());
    std::abort();
  }
  if constexpr (requires { std::move(r).value(); }) return std::move(r).value();
}

// "main" in the directory, "bodies" below it, every table, the memtable's
// journal refiled.
inline std::shared_ptr<Store> open_bench_store(const std::filesystem::path& dir, uint64_t map_size) {
  std::filesystem::create_directories(dir / "bodies");
  auto envs = or_die(Environments::open(dir.string(), map_size), "main");
  const uint64_t bodies = or_die(envs->add_bodies((dir / "bodies").string(), map_size), "bodies");
  Tables tables = or_die(open_tables(*envs, bodies), "tables");
  auto store = std::make_shared<Store>(envs, tables, bodies);
  or_die(store->memtable().refile_journal(*envs, store->tables), "refile");
  return store;
}

// A bench store in a fresh directory /tmp/kavro-<name>-XXXXXX, removed with
// everything in it when the value goes.
struct ScratchStore {
  ScratchStore(const char* name, uint64_t map_size) {
    std::string tmpl = std::string("/tmp/kavro-") + name + "-XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    store = open_bench_store(dir, map_size);
  }
  ~ScratchStore() {
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  ScratchStore(const ScratchStore&) = delete;
  ScratchStore& operator=(const ScratchStore&) = delete;

  std::filesystem::path dir;
  std::shared_ptr<Store> store;
};

// A filter from JSON text, parsed with no indexed tag names and no value limit.
inline Filter parse_filter(const std::string& text) {
  auto v = json::parse(text);
  if (!v) std::abort();
  auto f = Filter::parse(*v, {}, UINT64_MAX);
  if (!f) {
    std::fprintf(stderr, "bench: %s: %s\n", text.c_str(), f.error().message().c_str());
    std::abort();
  }
  return std::move(f).value();
}

inline double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The q-quantile of durations in seconds, in microseconds; 0 for none.
inline double quantile_us(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return 1e6 * v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

}  // namespace kavro::bench
