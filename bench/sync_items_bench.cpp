// Negentropy item sets: collect_sync_items for one kind over 10k and 100k
// stored events (KAVRO_BENCH_SYNC_EVENTS adds a size), by the header walk
// (a headers file covering every record) and by the record walk (none), both
// over merged LMDB. Beside them, the floor measured in the same run: the
// index walk alone, collecting seqs without reading a header or a record.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/text.h"
#include "event/event.h"
#include "headers/headers.h"
#include "query/sync_items.h"
#include "record/record.h"
#include "store/query_plan.h"
#include "store/store.h"
#include "tables/tables.h"

namespace {

using namespace kavro;
namespace fs = std::filesystem;

template <typename R>
auto or_die(R r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "sync_items_bench: %s: %s\n", what, r.error().message().c_str());
    std::abort();
  }
  if constexpr (requires { std::move(r).value(); }) return std::move(r).value();
}

struct SyncStore {
  fs::path dir;
  std::shared_ptr<Store> store;
  std::shared_ptr<HeadersFile> headers;
  ~SyncStore() {
    store.reset();
    headers.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// `n` kind-1 events of 50 authors and as many kind-7 ones, merged, with a
// headers file written at insert.
SyncStore* sync_store(size_t n) {
  static std::map<size_t, std::unique_ptr<SyncStore>> made;
  auto& slot = made[n];
  if (slot) return slot.get();
  slot = std::make_unique<SyncStore>();
  SyncStore& s = *slot;
  s.dir = fs::temp_directory_path() / fmt::format("kavro-sync-bench-{}-{}", ::getpid(), n);
  fs::create_directories(s.dir / "bodies");
  const uint64_t map = uint64_t{8} << 30;
  auto envs = or_die(Environments::open(s.dir.string(), map), "main");
  const uint64_t bodies = or_die(envs->add_bodies((s.dir / "bodies").string(), map), "bodies");
  s.store = std::make_shared<Store>(envs, or_die(open_tables(*envs, bodies), "tables"), bodies);
  auto opened = or_die(open_headers(*envs, s.store->tables, s.dir.string(), true), "headers");
  s.headers = opened->file;
  s.store->set_headers_for_test(s.headers);
  const uint32_t base = 1700000000;
  for (size_t done = 0; done < 2 * n;) {
    WriteTxn w = or_die(s.store->begin_write(), "a write");
    std::vector<uint64_t> removed;
    for (size_t i = 0; i < 10000 && done < 2 * n; ++i, ++done) {
      Event e;
      e.pubkey = fmt::format("{:064x}", done % 50 + 1);
      e.created_at = base + done;
      e.kind = done % 2 ? 7 : 1;
      e.content = std::to_string(done);
      e.id = to_hex(e.compute_id());
      e.sig = std::string(128, '0');
      s.store->insert(w, Record::encode(e, kNoAnalysis), nullptr, base, removed);
    }
    or_die(w.commit(), "a commit");
  }
  or_die(s.store->memtable().merge_all(*envs, s.store->tables), "a merge");
  return slot.get();
}

Filter kind_one() {
  Filter f;
  f.kinds = std::vector<uint16_t>{1};
  return f;
}

// range(0): events of kind 1; range(1): 1 the header walk, 0 the record walk.
void BM_CollectSyncItems(benchmark::State& state) {
  SyncStore* s = sync_store(static_cast<size_t>(state.range(0)));
  s->store->set_headers_for_test(state.range(1) ? s->headers : nullptr);
  const Filter f = kind_one();
  size_t items = 0;
  for (auto _ : state) {
    auto r = collect_sync_items(*s->store, or_die(s->store->begin_read(), "a read"), f, 10000000, std::nullopt,
                                CancelToken());
    items = or_die(std::move(r), "collect").size();
    benchmark::DoNotOptimize(items);
  }
  s->store->set_headers_for_test(s->headers);
  state.counters["items"] = static_cast<double>(items);
  state.SetLabel(state.range(1) ? "header walk" : "record walk");
}

// The floor: the plan's index values walked, seqs kept, nothing read.
void BM_SyncIndexWalkFloor(benchmark::State& state) {
  SyncStore* s = sync_store(static_cast<size_t>(state.range(0)));
  const Filter f = kind_one();
  size_t seqs = 0;
  for (auto _ : state) {
    Txn txn = or_die(s->store->begin_read(), "a read");
    const QueryPlan plan = or_die(run_filter_plan(*s->store, txn, f), "a plan");
    std::vector<uint64_t> out;
    for (const std::string& key : plan.keys)
      or_die(walk_key_values(txn, plan.table, key, std::string(10, '\0'), std::string(10, '\xff'),
                             [&](std::string_view v) { out.push_back(load_seq48(v.data() + 4)); }),
             "a walk");
    seqs = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["seqs"] = static_cast<double>(seqs);
}

void sizes(benchmark::internal::Benchmark* b, bool with_path) {
  std::vector<int64_t> ns = {10000, 100000};
  if (const char* e = std::getenv("KAVRO_BENCH_SYNC_EVENTS")) ns.push_back(std::strtoll(e, nullptr, 10));
  for (int64_t n : ns) {
    if (with_path) {
      b->Args({n, 1});
      b->Args({n, 0});
    } else {
      b->Args({n});
    }
  }
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_CollectSyncItems)->Apply([](benchmark::internal::Benchmark* b) { sizes(b, true); });
BENCHMARK(BM_SyncIndexWalkFloor)->Apply([](benchmark::internal::Benchmark* b) { sizes(b, false); });

}  // namespace
