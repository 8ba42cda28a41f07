// Shared COUNTs on loopback: 100 clients at once, each sending the same 10
// COUNTs that need a COUNT task (a union of two filters), on a store of
// generated events (200,000 by default, KAVRO_BENCH_COUNT_EVENTS to change
// it). Reports the share of answers that came from a count another request
// ran (counts_shared_total over the COUNTs sent) and the wall time until
// every answer arrived; beside the reference of the same 1000 COUNTs made
// distinct per client (each client's own limit, which changes the sharing key
// and not the count), where nothing can be shared.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/unix_now.h"
#include "bench_store.h"
#include "base/text.h"
#include "event/event.h"
#include "memtable/memtable.h"
#include "record/record.h"
#include "relay/counters.h"
#include "relay/protocol/connection.h"
#include "relay/protocol/count.h"
#include "relay/protocol/dispatch.h"
#include "relay/state.h"
#include "runtime/asio.h"
#include "store/store.h"
#include "support/raw_ws_client.h"
#include "support/relay_state.h"
#include "support/ws_acceptor.h"

namespace {
namespace count_req_bench {

using namespace kavro;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kMapSize = uint64_t{8} << 30;
constexpr size_t kClients = 100;
constexpr size_t kCounts = 10;
constexpr size_t kTopics = 50;
constexpr size_t kAuthors = 2000;

size_t event_count() {
  const char* v = getenv("KAVRO_BENCH_COUNT_EVENTS");
  return v && atoll(v) > 0 ? static_cast<size_t>(atoll(v)) : 200'000;
}

struct Data : bench::ScratchStore {
  Data() : ScratchStore("count-bench", kMapSize) {}
  uint32_t base = 0;
};

// Unsigned notes (kind 1, t tags) and reactions (kind 7) of a few thousand authors.
Data& data() {
  static std::unique_ptr<Data> d = [] {
    auto d = std::make_unique<Data>();
    std::mt19937_64 rng(7);
    std::vector<std::string> authors;
    for (size_t i = 0; i < kAuthors; ++i) authors.push_back(fmt::format("{:064x}", i + 1));
    const size_t n = event_count();
    d->base = unix_now() - 30 * 86400;
    const std::string zero_sig(128, '0');
    std::vector<uint64_t> removed;
    size_t i = 0;
    while (i < n) {
      WriteTxn w = bench::or_die(d->store->begin_write(), "a write transaction");
      for (size_t end = std::min(n, i + 10'000); i < end; ++i) {
        Event e;
        e.pubkey = authors[rng() % kAuthors];
        e.created_at = d->base + static_cast<uint32_t>(i * 20 * 86400 / n);
        if (rng() % 10 < 7) {
          e.kind = 1;
          e.tags.push_back({"t", "topic" + std::to_string(rng() % kTopics)});
          e.content = "a note " + std::to_string(i);
        } else {
          e.kind = 7;
          e.tags.push_back({"p", authors[rng() % kAuthors]});
          e.content = "+";
        }
        e.id = to_hex(e.compute_id());
        e.sig = zero_sig;
        const Bytes record = Record::encode(e, kNoAnalysis);
        if (d->store->insert(w, record, nullptr, unix_now(), removed).code == InsertOutcome::error) std::abort();
      }
      bench::or_die(w.commit(), "a commit");
    }
    bench::or_die(d->store->memtable().merge_all(*d->store->envs, d->store->tables), "a merge");
    return d;
  }();
  return *d;
}

// COUNT k of client c: a union of two filters (never answered inline), the
// same for every client unless `distinct`.
std::string count_message(size_t c, size_t k, bool distinct) {
  const std::string limit = distinct ? fmt::format(R"(,"limit":{})", c + 1) : "";
  return fmt::format(R"(["COUNT","c{}",{{"kinds":[1],"#t":["topic{}"]{}}},{{"kinds":[7],"since":{}}}])", k, k, limit,
                     data().base + static_cast<uint32_t>(k) * 86400);
}

struct Run {
  double wall_ms = 0;
  uint64_t shared = 0;
  size_t answered = 0;
};

Run run_clients(bool distinct) {
  Data& d = data();
  auto rt = std::move(Runtime::build()).value();
  Handlers seams;
  seams.count = handle_count;
  auto relay = std::make_shared<RelayState>(test::default_relay_settings(), *rt, *d.store, seams, 4);
  auto acceptor = std::make_unique<test::WsAcceptor>(*rt, [relay](http::Stream sock, std::string rest) {
    spawn_connection(relay, std::move(sock), std::move(rest), "127.0.0.1");
  });
  std::vector<std::unique_ptr<test::RawWsClient>> clients;
  for (size_t c = 0; c < kClients; ++c) clients.push_back(test::RawWsClient::connect(acceptor->port()));

  const uint64_t shared_before = relay_counters().counts_shared.load();
  std::atomic<size_t> answered{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (size_t c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      while (!go.load()) std::this_thread::yield();
      test::RawWsClient& client = *clients[c];
      for (size_t k = 0; k < kCounts; ++k) client.send_text(count_message(c, k, distinct));
      for (size_t k = 0; k < kCounts; ++k) {
        auto t = client.read_text(std::chrono::seconds(120));
        if (!t || !t->starts_with("[\"COUNT\"")) break;
        answered++;
      }
    });
  }
  const auto start = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  Run r;
  r.wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  r.shared = relay_counters().counts_shared.load() - shared_before;
  r.answered = answered.load();
  clients.clear();
  acceptor.reset();
  relay->connections.wait_idle(std::chrono::seconds(30));
  return r;
}

void report(benchmark::State& state, bool distinct) {
  data();
  Run r;
  for (auto _ : state) r = run_clients(distinct);
  const double sent = static_cast<double>(kClients * kCounts);
  state.counters["wall_ms"] = r.wall_ms;
  state.counters["hit_rate"] = static_cast<double>(r.shared) / sent;
  state.counters["answered"] = static_cast<double>(r.answered);
  state.counters["counts_run"] = sent - static_cast<double>(r.shared);
}

void BM_SharedCounts100ClientsRepeating10Counts(benchmark::State& state) { report(state, false); }
BENCHMARK(BM_SharedCounts100ClientsRepeating10Counts)->Iterations(1)->Unit(benchmark::kMillisecond);

// The reference: the same work with every key distinct, so every COUNT counts.
void BM_UnsharedReference100ClientsDistinctCounts(benchmark::State& state) { report(state, true); }
BENCHMARK(BM_UnsharedReference100ClientsDistinctCounts)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace count_req_bench
}  // namespace
