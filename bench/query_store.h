// The store the query and REQ benchmarks share: generated events (1,000,000
// by default, KAVRO_BENCH_QUERY_EVENTS to change it) from unsigned,
// Zipf-distributed authors, kinds 1, 7, 6, 0, 3 and 30023 with e, p and t
// tags, the last 100,000 still in memtable layers until merged_data() merges
// them; and the floor both measure beside.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_store.h"
#include "filter/filter.h"
#include "lmdb/lmdb.h"
#include "support/scratch_dir.h"

namespace kavro {
class Store;
}  // namespace kavro

namespace kavro::bench {

using Clock = std::chrono::steady_clock;

inline constexpr size_t kAuthors = 20'000;
inline constexpr size_t kTopics = 200;
inline constexpr size_t kInLayers = 100'000;

// Zipf over n ranks with exponent 1.
class Zipf {
 public:
  explicit Zipf(size_t n);
  size_t operator()(std::mt19937_64& rng) const;

 private:
  std::vector<double> cdf_;
};

struct Data {
  // Removed after the store closes.
  ScratchDir dir;
  std::shared_ptr<Store> store;
  std::vector<std::string> authors;  // hex
  std::vector<std::string> topics;
  std::vector<std::array<uint8_t, 32>> ids;
  uint32_t base = 0, span = 0;
  Zipf author_rank{kAuthors}, topic_rank{kTopics};
  bool merged = false;
};

// The store, built on first use; the newest kInLayers events in memtable layers.
Data& data();
// The same store with everything merged (from then on: merging is one way).
Data& merged_data();

// The floor of one filter: the plan's keys walked in LMDB alone, newest
// first (MDB_PREV_DUP from the last value), each key until `limit`, every
// record read; or for ids, each id's seq and record looked up. Gives the
// records read.
size_t lmdb_floor(Data& d, Txn& txn, const Filter& f, uint64_t limit);

}  // namespace kavro::bench
