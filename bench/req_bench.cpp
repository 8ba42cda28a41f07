// REQ to EOSE on loopback: 16 clients each sending small REQs (limit 50)
// against a store of 20000 events, answered inline (the scan costs at most
// the inline budget) or by a query task (the same 50 events, with a filter
// of 129 ids beside that makes the REQ too costly for inline),
// p50 and p99; beside the floor of the same clients' binary-message-to-NOTICE
// round trip through the same connection loop. And the live side: with 1000
// connections each holding a live subscription, the time from handing an
// event to the writer until 16 of those clients have it, beside the
// writer's own answer for the same event (stored and committed).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "event/event.h"
#include "memtable/memtable.h"
#include "record/record.h"
#include "relay/live/broadcast.h"
#include "relay/protocol/connection.h"
#include "relay/protocol/dispatch.h"
#include "relay/protocol/req.h"
#include "relay/state.h"
#include "store/store.h"
#include "support/raw_ws_client.h"
#include "support/relay_state.h"
#include "support/scratch_dir.h"
#include "support/ws_acceptor.h"
#include "tables/tables.h"
#include "writer/writer.h"

namespace {
namespace req_bench {

using namespace kavro;
using Clock = std::chrono::steady_clock;

// 16 clients with 200 exchanges each give 3200 latencies per run, the exact count that report()
// demands before it publishes a percentile.
constexpr int kClients = 16;
constexpr int kReqsPerClient = 200;
// Compared with whole frames in exchanges(), so it must match the relay's text byte for byte; with
// any difference the clients would read on past the answer.
constexpr std::string_view kNotice = R"(["NOTICE","error: binary messages are not supported"])";

template <typename R>
auto or_die(R r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "req_bench: %s: %s\n", what, r.error().message().c_str());
    std::abort();
  }
  // For a result type without value() this branch is discarded and the deduced return type is
  // void, so one helper serves both kinds of result. Where there is a value, it is moved out to
  // the caller.
  if constexpr (requires { std::move(r).value(); }) return std::move(r).value();
}

std::shared_ptr<Store> open_store(const std::filesystem::path& dir) {
  constexpr uint64_t kMapSize = uint64_t{1} << 30;
  std::filesystem::create_directories(dir / "bodies");
  auto envs = or_die(Environments::open(dir.string(), kMapSize), "main");
  uint64_t bodies = or_die(envs->add_bodies((dir / "bodies").string(), kMapSize), "bodies");
  Tables tables = or_die(open_tables(*envs, bodies), "tables");
  auto store = std::make_shared<Store>(envs, tables, bodies);
  or_die(store->memtable().refile_journal(*envs, store->tables), "refile");
  return store;
}

std::shared_ptr<Store> filled_store(const std::filesystem::path& dir) {
  auto store = open_store(dir);
  const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
  WriteTxn w = or_die(store->begin_write(), "a write transaction");
  std::vector<uint64_t> removed;
  for (int i = 0; i < 20000; ++i) {
    Event e;
    e.pubkey = std::string(64, '2');
    e.kind = 1;
    // Timestamps are one second apart and all in the past: event 0 gets now - 100000 and event
    // 19999 gets now - 80001. With no ties, the newest 50 are the last 50 inserted.
    e.created_at = now - 100000 + static_cast<uint64_t>(i);
    e.content = "a note " + std::to_string(i);
    // The id is a hash over the pubkey, time, kind, tags and content, so it has to be computed
    // after those are set. The signature is not part of it and can follow.
    e.id = to_hex(e.compute_id());
    e.sig = std::string(128, '0');
    if (store->insert(w, Record::encode(e, kNoAnalysis), nullptr, now, removed).code == InsertOutcome::error)
      std::abort();
  }
  // All 20000 inserts share this one transaction. The merge comes after its commit, so the REQs
  // are measured on a merged store.
  or_die(w.commit(), "a commit");
  or_die(store->memtable().merge_all(*store->envs, store->tables), "a merge");
  return store;
}

struct ReqRelay {
  ReqRelay() {
    rt = std::move(Runtime::build()).value();
    store = filled_store(dir.path());
    state = std::make_shared<RelayState>(test::default_relay_settings(), *rt, *store, seams, 4);
    seams.req = handle_req;
    acceptor = std::make_unique<test::WsAcceptor>(*rt, [s = state](http::Stream sock, std::string rest) {
      spawn_connection(s, std::move(sock), std::move(rest), "127.0.0.1");
    });
  }
  // The acceptor goes first so that no new connection can start, then open ones get up to 30
  // seconds to finish. The runtime is released while state and store still exist, because members
  // are destroyed after this body.
  ~ReqRelay() {
    acceptor.reset();
    state->connections.wait_idle(std::chrono::seconds(30));
    rt.reset();
  }
  // Members are destroyed in reverse order of declaration: state before the store it was built
  // over, and the directory last, after the store whose files lie in it. Keep that order when
  // adding members.
  ScratchDir dir;
  std::unique_ptr<Runtime> rt;
  std::shared_ptr<Store> store;
  std::shared_ptr<RelayState> state;
  Handlers seams;
  std::unique_ptr<test::WsAcceptor> acceptor;
};

// Each client sends `message` and reads up to `until`, one after another;
// the latencies of every exchange over all clients, in microseconds.
std::vector<double> exchanges(ReqRelay& relay, const std::string& message, std::string_view until, bool binary) {
  // Each thread appends to its own slot, so no lock is needed; the slots are read after the joins.
  std::vector<std::vector<double>> per(kClients);
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      auto client = test::RawWsClient::connect(relay.acceptor->port());
      // A client that fails here or later just stops early. The missing samples show up as a short
      // count, which report() turns into an error.
      if (!client) return;
      for (int i = 0; i < kReqsPerClient; ++i) {
        const auto t0 = Clock::now();
        if (!(binary ? client->send_binary(message) : client->send_text(message))) return;
        // EVENT frames before the end marker are read and dropped, so their delivery is part of
        // the measured time. The next request waits for this marker, so a client has one exchange
        // in flight at a time.
        for (;;) {
          auto t = client->read_text();
          if (!t) return;
          if (*t == until) break;
        }
        per[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  return all;
}

void report(benchmark::State& state, const std::vector<double>& us) {
  if (us.size() != static_cast<size_t>(kClients * kReqsPerClient)) {
    state.SkipWithError("not every exchange was answered");
    return;
  }
  // Relies on the ascending order exchanges() returns. For 3200 values, p50 is index 1600 and p99
  // is index 3200 * 99 / 100 = 3168.
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
  state.counters["exchanges"] = static_cast<double>(us.size());
}

// The same 50 events, with a second filter of 129 absent ids that makes the
// REQ too costly to answer inline.
std::string task_req() {
  std::string ids;
  // 129 ids is one more than the inline budget of 128 index entries.
  for (int i = 0; i < 129; ++i) {
    if (i) ids += ',';
    // 60 letters and a four-digit number from 1000 to 1128 make distinct, well-formed ids of 64
    // hex digits.
    ids += '"' + std::string(60, 'f') + std::to_string(1000 + i) + '"';
  }
  return R"(["REQ","s",{"kinds":[1],"limit":50},{"ids":[)" + ids + "]}]";
}

ReqRelay& shared_relay() {
  // Built on first use and shared by the three paths, so the store is filled once, before the
  // timed loop begins.
  static ReqRelay relay;
  return relay;
}

// Arg 0: inline, 1: query task, 2: the floor.
void BM_ReqToEose(benchmark::State& state) {
  ReqRelay& relay = shared_relay();
  for (auto _ : state) {
    std::vector<double> us;
    switch (state.range(0)) {
      case 0:
        us = exchanges(relay, R"(["REQ","s",{"kinds":[1],"limit":50}])", R"(["EOSE","s"])", false);
        break;
      case 1:
        us = exchanges(relay, task_req(), R"(["EOSE","s"])", false);
        break;
      default:
        us = exchanges(relay, "marker", kNotice, true);
        break;
    }
    report(state, us);
  }
}
BENCHMARK(BM_ReqToEose)->ArgName("path")->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond);

Event live_event(int i) {
  Event e;
  e.pubkey = std::string(64, '3');
  e.kind = 1;
  e.created_at = static_cast<uint64_t>(std::time(nullptr));
  // The content carries the event's index, which lets a reader look up its send time and also
  // keeps the ids distinct.
  e.content = std::to_string(i);
  e.id = to_hex(e.compute_id());
  e.sig = std::string(128, '0');
  return e;
}

void BM_LiveCommitToReceipt(benchmark::State& state) {
  // Both ends of 1000 connections.
  rlimit lim{};
  // Clients and relay live in this process, so 1000 connections take about 2000 descriptors. The
  // soft limit is raised as far as the hard limit allows.
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  constexpr int kSubscribers = 1000;
  constexpr int kReaders = 16;
  constexpr int kEvents = 200;
  ScratchDir dir;
  auto rt = std::move(Runtime::build()).value();
  auto store = open_store(dir.path());
  Handlers seams;
  seams.req = handle_req;
  auto relay = std::make_shared<RelayState>(test::default_relay_settings(), *rt, *store, seams,
                                            Monitors::default_shard_count(std::thread::hardware_concurrency()));
  if (!relay->monitors.start_threads().ok()) return state.SkipWithError("no live threads");
  auto [writer, rx] = Writer::channel(store);
  WriterJoin join;
  WriterContext ctx;
  ctx.store = store;
  ctx.requests = std::move(rx);
  ctx.shards = std::make_shared<MonitorsBroadcast>(relay, relay->monitors);
  if (!Writer::start(std::move(ctx), join).ok()) return state.SkipWithError("no writer");
  auto acceptor = std::make_unique<test::WsAcceptor>(*rt, [s = relay](http::Stream sock, std::string rest) {
    spawn_connection(s, std::move(sock), std::move(rest), "127.0.0.1");
  });
  std::vector<std::unique_ptr<test::RawWsClient>> clients;
  for (int i = 0; i < kSubscribers; ++i) {
    auto c = test::RawWsClient::connect(acceptor->port());
    if (!c || !c->send_text(R"(["REQ","live",{"kinds":[1]}])")) return state.SkipWithError("connect failed");
    auto eose = c->read_text();
    // The store is still empty here, so EOSE must be the very first frame. Waiting for it means
    // each subscription has been answered before any event is written.
    if (!eose || *eose != R"(["EOSE","live"])") return state.SkipWithError("no EOSE");
    clients.push_back(std::move(c));
  }
  std::vector<std::atomic<int64_t>> sent(kEvents);
  std::vector<double> receipt, answered;
  std::mutex mu;
  for (auto _ : state) {
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
      readers.emplace_back([&, r] {
        // 1000 / 16 is 62 in integers, so the readers take clients 0, 62, 124 and so on up to 930,
        // spread over the connections in order of opening. The other 984 hold subscriptions but
        // are not read.
        auto& c = *clients[static_cast<size_t>(r) * (kSubscribers / kReaders)];
        for (int got = 0; got < kEvents;) {
          auto t = c.read_text();
          if (!t) return;
          // Taken before parsing and before the lock, so waiting for other readers does not count
          // as latency.
          const auto at = Clock::now().time_since_epoch().count();
          const size_t q = t->find(R"("content":")");
          if (q == std::string::npos) continue;
          // The search text is 11 characters long, so this points at the first digit; atoi stops
          // at the closing quote. Content "42" gives n = 42.
          const int n = std::atoi(t->c_str() + q + 11);
          // The raw tick counts are treated as nanoseconds, hence the division by 1000 for
          // microseconds.
          const double us = static_cast<double>(at - sent[n].load()) / 1000.0;
          std::lock_guard lock(mu);
          receipt.push_back(us);
          ++got;
        }
      });
    }
    for (int i = 0; i < kEvents; ++i) {
      // Encoded before the clock starts, so building the record is in neither figure.
      auto record = std::make_shared<const std::string>(Record::encode(live_event(i), kNoAnalysis));
      const auto t0 = Clock::now();
      // Stored before the hand-over, because a reader may receive the event before send_to_writer
      // returns.
      sent[i].store(t0.time_since_epoch().count());
      if (!send_to_writer(writer, record).ok()) return state.SkipWithError("a write failed");
      answered.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (auto& t : readers) t.join();
  }
  std::sort(receipt.begin(), receipt.end());
  std::sort(answered.begin(), answered.end());
  if (receipt.size() != static_cast<size_t>(kReaders * kEvents)) state.SkipWithError("not every event came");
  if (!receipt.empty()) {
    state.counters["receipt_p50_us"] = receipt[receipt.size() / 2];
    state.counters["receipt_p99_us"] = receipt[receipt.size() * 99 / 100];
  }
  // One answer is recorded per event, so with 200 values p50 is index 100 and p99 is index 198.
  state.counters["writer_answer_p50_us"] = answered[answered.size() / 2];
  state.counters["writer_answer_p99_us"] = answered[answered.size() * 99 / 100];
  // Closing the clients lets their connections end, which wait_idle then waits for, up to 30
  // seconds. The writer is stopped after that.
  clients.clear();
  acceptor.reset();
  relay->connections.wait_idle(std::chrono::seconds(30));
  Writer::stop(writer, join);
}
BENCHMARK(BM_LiveCommitToReceipt)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace req_bench
}  // namespace
