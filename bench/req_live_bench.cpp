// REQ and live delivery over loopback connections, through the real
// connection loop, handle_req, the writer thread and the live threads.
//
// EOSE latency: clients each sending small REQs (limit 50, by author or by
// kind) on a generated store (1,000,000 events by default,
// KAVRO_BENCH_REQ_EVENTS to change it), p50/p99 from the REQ sent to its
// EOSE read, at 1, 16, 100 and 1000 clients; beside the floor of the same
// filters read directly through answer_inline and req_query_job.
//
// Commit-to-receipt: 100 connections x 10 live subscriptions, each
// subscription carrying 1, 10 or 100 filters (1k, 10k, 100k live filters:
// authors, kinds, "t" tag keys, a few All); events written through the
// writer thread at a steady rate, p50/p99 from the send to the writer to the
// client's read, beside the writer's own answer (its commit) in the same run;
// and how often a monitor shard's channel was full (the writer waits then).
//
// Memory per idle connection holding one live subscription at 10,000
// connections (clients in a child process), beside the same connections
// holding none.
//
// Run the binary under `taskset -c 0,1` for 2 cores. Each benchmark runs its
// scenario once and prints a table to stderr.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "base/unix_now.h"
#include "bench_store.h"
#include "bench_util.h"
#include "event/event.h"
#include "memtable/memtable.h"
#include "record/record.h"
#include "relay/counters.h"
#include "relay/live/broadcast.h"
#include "relay/live/monitors.h"
#include "relay/protocol/connection.h"
#include "relay/protocol/dispatch.h"
#include "relay/protocol/req.h"
#include "relay/protocol/req_job.h"
#include "relay/state.h"
#include "runtime/runtime.h"
#include "store/expiry.h"
#include "store/store.h"
#include "support/raw_ws_client.h"
#include "support/relay_state.h"
#include "support/scratch_dir.h"
#include "support/ws_acceptor.h"
#include "writer/writer.h"

namespace {
namespace req_live_bench {

using namespace kavro;
using namespace kavro::bench;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint64_t kMapSize = uint64_t{8} << 30;
constexpr size_t kAuthors = 2000;
constexpr size_t kBatch = 10'000;
constexpr uint16_t kKinds[] = {1, 7, 6, 0, 3};

size_t event_count() {
  if (const char* s = std::getenv("KAVRO_BENCH_REQ_EVENTS")) return std::max<size_t>(1000, std::strtoull(s, nullptr, 10));
  return 1'000'000;
}

// The processors this process may run on (taskset narrows them).
unsigned usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

void raise_nofile() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

std::string author_hex(size_t i) {
  Event seed;
  seed.content = "author " + std::to_string(i);
  return to_hex(seed.compute_id());
}

// The generated store, merged: authors uniform, kinds 1, 7, 6, 0, 3.
struct Data {
  ScratchDir dir;
  std::shared_ptr<Store> store = open_bench_store(dir.path(), kMapSize);
  std::vector<std::string> authors;
};

Data& data() {
  static std::unique_ptr<Data> d = [] {
    auto d = std::make_unique<Data>();
    for (size_t i = 0; i < kAuthors; ++i) d->authors.push_back(author_hex(i));
    std::mt19937_64 rng(7);
    const size_t n = event_count();
    const uint64_t base = unix_now() - 40 * 86400;
    const std::string zero_sig(128, '0');
    const auto start = Clock::now();
    std::vector<uint64_t> removed;
    size_t i = 0;
    while (i < n) {
      WriteTxn w = or_die(d->store->begin_write(), "a write transaction");
      for (size_t end = std::min(n, i + kBatch); i < end; ++i) {
        Event e;
        e.pubkey = d->authors[rng() % kAuthors];
        e.created_at = base + i * 10;
        const unsigned pick = rng() % 100;
        e.kind = pick < 60 ? 1 : pick < 80 ? 7 : pick < 90 ? 6 : pick < 95 ? 0 : 3;
        if (e.kind == 7 || e.kind == 6) e.tags = {{"p", d->authors[rng() % kAuthors]}};
        e.content = "a note " + std::to_string(i);
        e.id = to_hex(e.compute_id());
        e.sig = zero_sig;
        if (d->store->insert(w, Record::encode(e, kNoAnalysis), nullptr, unix_now(), removed).code ==
            InsertOutcome::error)
          std::abort();
      }
      or_die(w.commit(), "a commit");
      or_die(d->store->memtable().merge_all(*d->store->envs, d->store->tables), "a merge");
    }
    or_die(remove_records_turn(*d->store), "forgetting");
    std::fprintf(stderr, "req_live_bench: %zu events stored in %.1fs\n", n, seconds(Clock::now() - start));
    return d;
  }();
  return *d;
}

// The relay on loopback with its live threads and its writer thread.
struct LiveRelay {
  explicit LiveRelay(std::shared_ptr<Store> s, size_t shards = 4) : store(std::move(s)) {
    rt = or_die(Runtime::build(), "the run time");
    RelaySettings settings = test::default_relay_settings();
    settings.timings = {.keep_alive = 600s, .silence = 1200s, .flush_limit = 60s, .drain = 10s};
    state = std::make_shared<RelayState>(std::move(settings), *rt, *store, seams, shards);
    seams.req = handle_req;
    or_die(state->monitors.start_threads(), "the live threads");
    auto [w, rx] = Writer::channel(store);
    writer.emplace(std::move(w));
    WriterContext ctx;
    ctx.store = store;
    ctx.requests = std::move(rx);
    ctx.shards = std::make_shared<MonitorsBroadcast>(state, state->monitors);
    or_die(Writer::start(std::move(ctx), join), "the writer");
    acceptor = std::make_unique<test::WsAcceptor>(*rt, [s = state](http::Stream sock, std::string rest) {
      spawn_connection(s, std::move(sock), std::move(rest), "127.0.0.1");
    });
  }
  ~LiveRelay() {
    if (writer) Writer::stop(*writer, join);
    writer.reset();
    acceptor.reset();
    state->connections.wait_idle(60s);
    rt.reset();
    state.reset();
  }
  uint16_t port() const { return acceptor->port(); }

  std::shared_ptr<Store> store;
  std::unique_ptr<Runtime> rt;
  std::shared_ptr<RelayState> state;
  Handlers seams;
  std::optional<Writer> writer;
  WriterJoin join;
  std::unique_ptr<test::WsAcceptor> acceptor;
};

std::string req_text(std::string_view id, std::string_view filters) {
  return fmt::format(R"(["REQ","{}",{}])", id, filters);
}

// The i-th small REQ filter: by author or by kind, limit 50.
std::string small_filter(const Data& d, std::mt19937_64& rng) {
  if (rng() % 2) return fmt::format(R"({{"authors":["{}"],"limit":50}})", d.authors[rng() % kAuthors]);
  return fmt::format(R"({{"kinds":[{}],"limit":50}})", kKinds[rng() % 5]);
}

struct Quantiles {
  double p50 = 0, p99 = 0;
  size_t n = 0;
};
Quantiles quantiles(const std::vector<double>& v) { return {quantile_us(v, 0.5), quantile_us(v, 0.99), v.size()}; }

// ---- EOSE latency ----

void BM_ReqEoseLatencyOverLoopback(benchmark::State& state) {
  raise_nofile();
  Data& d = data();
  const size_t clients = static_cast<size_t>(state.range(0));
  const size_t rounds = std::max<size_t>(10, 4000 / clients);
  const size_t threads = std::min<size_t>(clients, 16);
  for (auto _ : state) {
    LiveRelay relay(d.store);
    std::vector<std::unique_ptr<test::RawWsClient>> conns;
    for (size_t i = 0; i < clients; ++i) {
      conns.push_back(test::RawWsClient::connect(relay.port()));
      if (!conns.back()) {
        state.SkipWithError("a connection failed");
        return;
      }
    }
    std::vector<std::vector<double>> per_thread(threads);
    std::atomic<size_t> events{0}, failures{0};
    std::vector<std::thread> workers;
    const auto start = Clock::now();
    for (size_t t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        std::mt19937_64 rng(100 + t);
        std::vector<test::RawWsClient*> mine;
        for (size_t i = t; i < clients; i += threads) mine.push_back(conns[i].get());
        std::vector<Clock::time_point> sent(mine.size());
        for (size_t r = 0; r < rounds; ++r) {
          // Every connection of this thread sends its REQ, then each is read to its EOSE.
          for (size_t k = 0; k < mine.size(); ++k) {
            sent[k] = Clock::now();
            if (!mine[k]->send_text(req_text("s", small_filter(d, rng)))) ++failures;
          }
          for (size_t k = 0; k < mine.size(); ++k) {
            for (;;) {
              auto text = mine[k]->read_text(30s);
              if (!text) {
                ++failures;
                break;
              }
              if (text->starts_with(R"(["EOSE",)")) {
                per_thread[t].push_back(seconds(Clock::now() - sent[k]));
                break;
              }
              if (text->starts_with(R"(["EVENT",)")) ++events;
            }
          }
        }
      });
    }
    for (auto& w : workers) w.join();
    const double wall = seconds(Clock::now() - start);
    std::vector<double> all;
    for (auto& v : per_thread) all.insert(all.end(), v.begin(), v.end());
    const Quantiles wire = quantiles(all);

    // The floor: the same kind of filters read directly, inline when it answers, else by the job.
    std::vector<double> direct;
    size_t inline_answered = 0;
    std::mt19937_64 rng(100);
    for (size_t i = 0; i < std::min<size_t>(all.size(), 4000); ++i) {
      std::vector<Filter> filters;
      filters.push_back(parse_filter(small_filter(d, rng)));
      const auto t0 = Clock::now();
      std::optional<QueryOutcome> out = answer_inline(*relay.state, filters, std::nullopt);
      if (out) {
        ++inline_answered;
      } else {
        out = req_query_job(relay.state->queries.try_acquire(), *relay.state, filters, std::nullopt, CancelToken{});
      }
      direct.push_back(seconds(Clock::now() - t0));
      benchmark::DoNotOptimize(out);
    }
    const Quantiles floor = quantiles(direct);
    std::fprintf(stderr,
                 "\nREQ to EOSE, %zu clients (%zu client threads), %zu events stored, %u cpus seen\n"
                 "  %-34s %10s %10s %8s\n"
                 "  %-34s %10.0f %10.0f %8zu\n"
                 "  %-34s %10.0f %10.0f %8zu   (%zu of them inline)\n"
                 "  %-34s %10s %10.0f\n"
                 "  REQs/s %.0f, events per REQ %.1f, failures %zu\n",
                 clients, threads, event_count(), usable_cpus(), "", "p50 us", "p99 us",
                 "n", "loopback REQ -> EOSE", wire.p50, wire.p99, wire.n, "floor: answer_inline/req_query_job",
                 floor.p50, floor.p99, floor.n, inline_answered, "target (16 clients, 8 cores)", "", 5000.0,
                 static_cast<double>(all.size()) / wall,
                 all.empty() ? 0.0 : static_cast<double>(events.load()) / static_cast<double>(all.size()),
                 failures.load());
    state.counters["eose_p50_us"] = wire.p50;
    state.counters["eose_p99_us"] = wire.p99;
    state.counters["floor_p50_us"] = floor.p50;
    state.counters["floor_p99_us"] = floor.p99;
    state.counters["failures"] = static_cast<double>(failures.load());
  }
}
BENCHMARK(BM_ReqEoseLatencyOverLoopback)->Arg(1)->Arg(16)->Arg(100)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- commit-to-receipt ----

constexpr size_t kLiveConnections = 100;
constexpr size_t kSubsPerConnection = 10;

// A steady clock reading in nanoseconds, carried in an event's content.
int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// The content's clock reading of an EVENT frame; none for another frame.
std::optional<int64_t> sent_at(const std::string& frame) {
  if (!frame.starts_with(R"(["EVENT",)")) return std::nullopt;
  const size_t at = frame.find(R"("content":"t)");
  if (at == std::string::npos) return std::nullopt;
  return std::strtoll(frame.c_str() + at + 12, nullptr, 10);
}

void BM_LiveFanOutCommitToReceipt(benchmark::State& state) {
  raise_nofile();
  const size_t per_sub = static_cast<size_t>(state.range(0));
  const size_t subs = kLiveConnections * kSubsPerConnection;
  const int rate = 1000;  // events per second
  const auto duration = 3s;
  for (auto _ : state) {
    ScratchDir dir;
    LiveRelay relay(open_bench_store(dir.path(), uint64_t{1} << 30));
    const std::string writer_pk(64, '1');
    std::mt19937_64 rng(5);
    // Subscription j matches the written events whose "t" tag is "w{j}"; its
    // other filters are authors nobody writes as, kinds nobody writes, tag
    // keys nobody uses, and one All in every thousand filters.
    std::vector<std::unique_ptr<test::RawWsClient>> conns;
    // Subscriptions holding an All filter get every event, once each.
    std::vector<bool> has_all(subs, false);
    for (size_t c = 0; c < kLiveConnections; ++c) {
      auto conn = test::RawWsClient::connect(relay.port());
      if (!conn) {
        state.SkipWithError("a connection failed");
        return;
      }
      for (size_t k = 0; k < kSubsPerConnection; ++k) {
        const size_t j = c * kSubsPerConnection + k;
        std::string filters = fmt::format(R"({{"#t":["w{}"],"limit":0}})", j);
        for (size_t f = 1; f < per_sub; ++f) {
          const uint64_t shape = rng() % 1000;
          if (shape == 0) {
            filters += R"(,{"limit":0})";
            has_all[j] = true;
          } else if (shape < 400) {
            filters += fmt::format(R"(,{{"authors":["{}"],"limit":0}})", author_hex(rng() % 50000));
          } else if (shape < 700) {
            filters += fmt::format(R"(,{{"kinds":[{}],"limit":0}})", 30000 + rng() % 100);
          } else {
            filters += fmt::format(R"(,{{"#t":["x{}"],"limit":0}})", rng() % 10000);
          }
        }
        if (!conn->send_text(req_text("s" + std::to_string(k), filters))) {
          state.SkipWithError("a REQ failed");
          return;
        }
        auto eose = conn->read_text(60s);
        if (!eose || !eose->starts_with(R"(["EOSE",)")) {
          state.SkipWithError("no EOSE");
          return;
        }
      }
      conns.push_back(std::move(conn));
    }

    // Readers, one thread per ten connections, polling their sockets.
    std::atomic<bool> done{false};
    std::mutex mu;
    // Receipts of subscriptions without an All filter, and of those with one.
    std::vector<double> receipt, receipt_all;
    std::atomic<size_t> received{0};
    std::vector<std::thread> readers;
    for (size_t t = 0; t < kLiveConnections / 10; ++t) {
      readers.emplace_back([&, t] {
        std::vector<double> mine, mine_all;
        while (!done.load()) {
          bool any = false;
          for (size_t c = t * 10; c < t * 10 + 10; ++c) {
            // Drained to the last whole frame, so that no connection waits for the others.
            while (auto text = conns[c]->read_text(0ms)) {
              any = true;
              if (auto at = sent_at(*text)) {
                const double took = static_cast<double>(now_ns() - *at) / 1e9;
                // ["EVENT","s{k}",...
                const size_t k = static_cast<size_t>((*text)[11] - '0');
                (has_all[c * kSubsPerConnection + k] ? mine_all : mine).push_back(took);
                ++received;
              }
            }
          }
          if (!any) std::this_thread::sleep_for(50us);
        }
        std::lock_guard lock(mu);
        receipt.insert(receipt.end(), mine.begin(), mine.end());
        receipt_all.insert(receipt_all.end(), mine_all.begin(), mine_all.end());
      });
    }

    // The writer's answers, taken in order by a thread of their own.
    std::mutex qmu;
    std::condition_variable qcv;
    std::deque<std::pair<int64_t, OneShotReceiver<WriteResult>>> pending;
    bool produced = false;
    std::vector<double> commit;
    size_t write_failures = 0;
    std::thread answers([&] {
      for (;;) {
        std::unique_lock lock(qmu);
        qcv.wait(lock, [&] { return produced || !pending.empty(); });
        if (pending.empty()) return;
        auto [t0, rx] = std::move(pending.front());
        pending.pop_front();
        lock.unlock();
        auto r = rx.wait();
        if (!r || !r->ok()) ++write_failures;
        commit.push_back(static_cast<double>(now_ns() - t0) / 1e9);
      }
    });

    // Samples live_queue (over every shard's channel) and each shard's
    // backlog (batches handed to it and not yet matched: a full channel, on
    // which the writer's broadcast waits, shows as a backlog of 256 or more).
    std::atomic<int64_t> most_queued{0};
    std::atomic<uint64_t> most_backlog{0};
    std::atomic<size_t> full_samples{0}, samples{0};
    Monitors& monitors = relay.state->monitors;
    std::thread sampler([&] {
      while (!done.load()) {
        const int64_t q = live_queue_gauge().load();
        if (q > most_queued.load()) most_queued.store(q);
        uint64_t backlog = 0;
        for (size_t n = 0; n < monitors.size(); ++n) {
          const uint64_t finished = monitors.shard(n).batches_done.load();
          backlog = std::max(backlog, monitors.shard(n).batches_sent.load() - finished);
        }
        if (backlog > most_backlog.load()) most_backlog.store(backlog);
        if (backlog >= kLiveChannelCapacity) ++full_samples;
        ++samples;
        std::this_thread::sleep_for(100us);
      }
    });

    const auto start = Clock::now();
    const auto period = std::chrono::nanoseconds(1'000'000'000 / rate);
    const size_t all_subs = static_cast<size_t>(std::count(has_all.begin(), has_all.end(), true));
    size_t written = 0, expected = 0;
    for (auto next = start; Clock::now() - start < duration; next += period) {
      std::this_thread::sleep_until(next);
      const int64_t t0 = now_ns();
      Event e;
      e.pubkey = writer_pk;
      e.created_at = 1000 + written;
      e.kind = 1;
      const size_t target = rng() % subs;
      e.tags = {{"t", "w" + std::to_string(target)}};
      expected += all_subs + (has_all[target] ? 0 : 1);
      e.content = "t" + std::to_string(t0);
      e.id = to_hex(e.compute_id());
      e.sig = std::string(128, '0');
      auto rx = relay.writer->submit_and_wait(std::make_shared<const std::string>(Record::encode(e, kNoAnalysis)));
      {
        std::lock_guard lock(qmu);
        pending.emplace_back(t0, std::move(rx));
      }
      qcv.notify_one();
      ++written;
    }
    {
      std::lock_guard lock(qmu);
      produced = true;
    }
    qcv.notify_one();
    answers.join();
    const auto wait_end = Clock::now() + 20s;
    while (received.load() < expected && Clock::now() < wait_end) std::this_thread::sleep_for(1ms);
    done = true;
    for (auto& r : readers) r.join();
    sampler.join();

    const Quantiles live = quantiles(receipt);
    const Quantiles live_all = quantiles(receipt_all);
    const Quantiles written_q = quantiles(commit);
    std::fprintf(stderr,
                 "\nsend to the writer -> client's read: %zu live filters in %zu subscriptions on %zu connections, "
                 "%d events/s for %llds, %u cpus seen\n"
                 "  %-36s %10s %10s %8s\n"
                 "  %-36s %10.0f %10.0f %8zu\n"
                 "  %-36s %10.0f %10.0f %8zu\n"
                 "  %-36s %10.0f %10.0f %8zu\n"
                 "  %-36s %10s %10.0f\n"
                 "  deliveries %zu of %zu expected, write failures %zu; live_queue most %lld; a shard's backlog most %llu, "
                 "at channel capacity (%zu) in %zu of %zu samples\n"
                 "  subscriptions with an All filter %zu, deliveries/s %.0f\n",
                 subs * per_sub, subs, kLiveConnections, rate,
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(duration).count()),
                 usable_cpus(), "", "p50 us", "p99 us", "n", "send -> client's read",
                 live.p50, live.p99, live.n, "  the same, subscriptions with All", live_all.p50, live_all.p99,
                 live_all.n, "floor: send -> writer's answer", written_q.p50, written_q.p99,
                 written_q.n, "target", "", 10000.0, received.load(), expected, write_failures,
                 static_cast<long long>(most_queued.load()),
                 static_cast<unsigned long long>(most_backlog.load()), kLiveChannelCapacity, full_samples.load(),
                 samples.load(), all_subs, static_cast<double>(received.load()) / seconds(duration));
    state.counters["receipt_p50_us"] = live.p50;
    state.counters["receipt_p99_us"] = live.p99;
    state.counters["commit_p50_us"] = written_q.p50;
    state.counters["commit_p99_us"] = written_q.p99;
    state.counters["lost"] = static_cast<double>(expected - std::min(expected, received.load()));
    state.counters["queue_full_samples"] = static_cast<double>(full_samples.load());
  }
}
BENCHMARK(BM_LiveFanOutCommitToReceipt)->Arg(1)->Arg(10)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- memory per idle connection with one live subscription ----

constexpr int kIdleConnections = 10000;
constexpr const char* kSources[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"};

// The clients, in a child forked before the relay's threads exist: each
// opens one live subscription (its EOSE read), or, for the floor, sends one
// binary message and reads its NOTICE; then all idle until told to go. Writes
// how many came up to `ready_pipe`.
pid_t start_clients(int port_pipe, int ready_pipe, int go_pipe, bool subscribe) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  uint16_t port = 0;
  if (::read(port_pipe, &port, sizeof port) != sizeof port) _exit(2);
  std::vector<std::unique_ptr<test::RawWsClient>> clients;
  clients.reserve(kIdleConnections);
  for (int i = 0; i < kIdleConnections; ++i) {
    auto c = test::RawWsClient::connect(port, {}, 0, kSources[i % 4]);
    if (!c) break;
    if (subscribe) {
      const std::string req = fmt::format(R"(["REQ","s",{{"authors":["{}"],"kinds":[1],"limit":0}}])", author_hex(i));
      auto eose = c->send_text(req) ? c->read_text() : std::nullopt;
      if (!eose || !eose->starts_with(R"(["EOSE",)")) break;
    } else {
      if (!c->send_binary("hello") || !c->read_text()) break;
    }
    clients.push_back(std::move(c));
  }
  const int up = static_cast<int>(clients.size());
  (void)::write(ready_pipe, &up, sizeof up);
  char x;
  (void)::read(go_pipe, &x, 1);
  _exit(0);
}

// Resident bytes per connection, measured in a forked process of its own so
// that no run reuses memory another one freed; the connections that came up.
std::pair<double, int> idle_memory(bool subscribe) {
  int result_pipe[2];
  if (::pipe(result_pipe) != 0) return {-1, 0};
  pid_t measurer = ::fork();
  if (measurer == 0) {
    int port_pipe[2], ready_pipe[2], go_pipe[2];
    if (::pipe(port_pipe) != 0 || ::pipe(ready_pipe) != 0 || ::pipe(go_pipe) != 0) _exit(2);
    pid_t clients = start_clients(port_pipe[0], ready_pipe[1], go_pipe[0], subscribe);
    std::pair<double, int> result{-1, 0};
    {
      ScratchDir dir;
      LiveRelay relay(open_bench_store(dir.path(), uint64_t{1} << 30));
      const size_t before = resident_bytes();
      const uint16_t port = relay.port();
      (void)::write(port_pipe[1], &port, sizeof port);
      int up = 0;
      pollfd p{ready_pipe[0], POLLIN, 0};
      if (::poll(&p, 1, 600000) == 1 && ::read(ready_pipe[0], &up, sizeof up) == sizeof up && up > 0) {
        std::this_thread::sleep_for(500ms);
        const size_t after = resident_bytes();
        result = {static_cast<double>(after - std::min(after, before)) / up, up};
      }
      (void)::write(go_pipe[1], "g", 1);
      int status = 0;
      ::waitpid(clients, &status, 0);
    }
    (void)::write(result_pipe[1], &result, sizeof result);
    _exit(0);
  }
  std::pair<double, int> result{-1, 0};
  if (::read(result_pipe[0], &result, sizeof result) != sizeof result) result = {-1, 0};
  int status = 0;
  ::waitpid(measurer, &status, 0);
  ::close(result_pipe[0]);
  ::close(result_pipe[1]);
  return result;
}

void BM_MemoryPerIdleConnectionWithALiveSubscription(benchmark::State& state) {
  raise_nofile();
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  for (auto _ : state) {
    const auto [with_sub, up_sub] = idle_memory(true);
    const auto [without, up_plain] = idle_memory(false);
    if (with_sub < 0 || without < 0) {
      state.SkipWithError("the clients did not come up");
      return;
    }
    std::fprintf(stderr,
                 "\nresident bytes per idle connection (open files limit %llu)\n"
                 "  %-44s %12s %12s\n"
                 "  %-44s %12.0f %12d\n"
                 "  %-44s %12.0f %12d\n",
                 static_cast<unsigned long long>(r.rlim_cur), "", "bytes/conn", "connections",
                 "one live subscription each", with_sub, up_sub, "floor: no subscription (one NOTICE each)", without,
                 up_plain);
    state.counters["bytes_per_connection"] = with_sub;
    state.counters["floor_bytes_per_connection"] = without;
    state.counters["connections"] = up_sub;
  }
}
BENCHMARK(BM_MemoryPerIdleConnectionWithALiveSubscription)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace req_live_bench
}  // namespace
