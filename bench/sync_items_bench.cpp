// Negentropy item sets: collect_sync_items for one kind over 10k and 100k
// stored events (KAVRO_BENCH_SYNC_EVENTS adds a size), by the header walk
// (a headers file covering every record) and by the record walk (none), both
// over merged LMDB. Beside them, the floor measured in the same run: the
// index walk alone, collecting seqs without reading a header or a record.
//
// Then the memory of held sets: 20 syncs of the 1M-event set (KAVRO_BENCH_SYNC_RSS
// to change it) opened on one loopback connection, with the relay-wide budget
// of held items, and without it (the counter swapped for a fresh one before
// each NEG-OPEN, so that no charge sees another). Beside them, the floor: the
// resident set after one warm-up sync has read the store and ended.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "bench_util.h"
#include "event/event.h"
#include "headers/headers.h"
#include "memtable/memtable.h"
#include "query/plan.h"
#include "query/sync_items.h"
#include "record/record.h"
#include "relay/protocol/connection.h"
#include "relay/protocol/dispatch.h"
#include "relay/protocol/sync.h"
#include "relay/state.h"
#include "runtime/asio.h"
#include "store/store.h"
#include "support/raw_ws_client.h"
#include "support/relay_state.h"
#include "support/store_access.h"
#include "support/ws_acceptor.h"
#include "tables/tables.h"

namespace {
namespace sync_items_bench {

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
  StoreTestAccess::set_headers(*s.store, s.headers);
  const uint32_t base = 1700000000;
  const auto start = std::chrono::steady_clock::now();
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
    // Merged per batch, so that the memtable stays small at 1M.
    or_die(s.store->memtable().merge_all(*envs, s.store->tables), "a merge");
  }
  std::fprintf(stderr, "sync_items_bench: %zu events stored and merged in %.1fs\n", 2 * n,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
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
  StoreTestAccess::set_headers(*s->store, state.range(1) ? s->headers : nullptr);
  const Filter f = kind_one();
  size_t items = 0;
  for (auto _ : state) {
    auto r = collect_sync_items(*s->store, or_die(s->store->begin_read(), "a read"), f, 10000000, std::nullopt,
                                CancelToken());
    items = or_die(std::move(r), "collect").size();
    benchmark::DoNotOptimize(items);
  }
  StoreTestAccess::set_headers(*s->store, s->headers);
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

// A relay serving only NEG-OPEN, NEG-MSG and NEG-CLOSE over the store, on loopback.
struct SyncRelay {
  std::unique_ptr<Runtime> rt = std::move(Runtime::build()).value();
  Handlers seams;
  std::shared_ptr<RelayState> relay;
  std::unique_ptr<test::WsAcceptor> acceptor;
  explicit SyncRelay(Store* store)
      : relay(std::make_shared<RelayState>(test::default_relay_settings(), *rt, *store, seams, 2)) {
    seams.neg_open = [](ClientSession& s, ConnectionTasks& t, Route& r) { return neg_open(s, t, r); };
    seams.neg_msg = [](ClientSession& s, ConnectionTasks& t, Route& r) { return neg_msg(s, t, r); };
    seams.neg_close = [](ClientSession& s, ConnectionTasks& t, Route& r) { return neg_close(s, t, r); };
    acceptor = std::make_unique<test::WsAcceptor>(*rt, [r = relay](http::Stream sock, std::string rest) {
      spawn_connection(r, std::move(sock), std::move(rest), "127.0.0.1");
    });
  }
  ~SyncRelay() {
    acceptor.reset();
    relay->connections.wait_idle(std::chrono::seconds(30));
    rt.reset();
  }
};

// The NEG-OPEN of an initiator holding nothing over every kind-1 event.
std::string open_all(int i) { return fmt::format(R"(["NEG-OPEN","s{}",{{"kinds":[1]}},"6100000200"])", i); }

// range(0): 1 with the budget, 0 without.
void BM_SyncRss(benchmark::State& state) {
  size_t n = 1000000;
  if (const char* e = std::getenv("KAVRO_BENCH_SYNC_RSS")) n = std::strtoull(e, nullptr, 10);
  SyncStore* st = sync_store(n);
  const bool budget = state.range(0) != 0;
  constexpr int kSyncs = 20;
  for (auto _ : state) {
    SyncRelay r(st->store.get());
    auto c = test::RawWsClient::connect(r.acceptor->port());
    if (!c) {
      state.SkipWithError("no connection");
      return;
    }
    auto answer = [&] { return c->read_text(std::chrono::seconds(120)).value_or(""); };
    // The warm-up: the store's pages read once, the set dropped.
    c->send_text(open_all(0));
    answer();
    c->send_text(R"(["NEG-CLOSE","s0"])");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double before = static_cast<double>(bench::resident_bytes());
    int answered = 0, refused = 0;
    for (int i = 1; i <= kSyncs; ++i) {
      if (!budget) r.relay->sync_items_held->store(0, std::memory_order_relaxed);
      c->send_text(open_all(i));
      const std::string got = answer();
      if (got.starts_with(R"(["NEG-MSG")")) ++answered;
      else if (got.find("blocked: too many events to sync") != std::string::npos) ++refused;
      else std::fprintf(stderr, "sync_items_bench: unexpected answer %s\n", got.substr(0, 120).c_str());
    }
    const double after = static_cast<double>(bench::resident_bytes());
    state.counters["rss_before_MB"] = before / 1e6;
    state.counters["rss_after_MB"] = after / 1e6;
    state.counters["held_MB"] = (after - before) / 1e6;
    state.counters["bytes_per_item"] = answered ? (after - before) / (static_cast<double>(answered) * n) : 0;
    state.counters["answered"] = answered;
    state.counters["refused"] = refused;
    for (int i = 1; i <= kSyncs; ++i) c->send_text(fmt::format(R"(["NEG-CLOSE","s{}"])", i));
  }
  state.SetLabel(budget ? "with the budget" : "without the budget");
}
BENCHMARK(BM_SyncRss)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace sync_items_bench
}  // namespace
