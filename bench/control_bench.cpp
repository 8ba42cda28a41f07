// The control socket against the real relay binary, started as a child on a
// store of its own: the round trip (connect, request, reply) of `delete` with
// a small filter and of `cancel`, p50 and p99, on an idle relay and while two
// WebSocket clients publish; and import through the relay (events/s) with
// ids and signatures verified and without, beside, in the same run on the
// same events, the command's own import with the relay stopped and the plain
// rate of a writer thread handed the encoded records (no reading, checks or
// verifying). KAVRO_BENCH_CONTROL_TRIPS sets the round trips per case (default
// 2,000), KAVRO_BENCH_RELAY_IMPORT_EVENTS the import's size (default 100,000).
#include <benchmark/benchmark.h>

#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_store.h"
#include "control/client.h"
#include "control/protocol.h"
#include "event/event.h"
#include "import/import.h"
#include "signed_notes.h"
#include "record/record.h"
#include "store/store.h"
#include "support/process.h"
#include "support/raw_ws_client.h"
#include "support/paths.h"
#include "writer/writer.h"

namespace kavro::bench {
namespace {
namespace control_bench {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kMapSize = uint64_t{16} << 30;

struct Dir {
  std::filesystem::path path;
  Dir() {
    std::string tmpl = "/tmp/kavro-control-bench-XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    path = tmpl;
  }
  ~Dir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// The relay binary serving `data`, search off, on a port of the system's
// choosing; stopped with SIGTERM when the value goes.
class Relay {
 public:
  explicit Relay(const std::filesystem::path& data) : db_((data / "db").string()) {
    const std::string config = (data / "relay.toml").string();
    std::filesystem::create_directories(data);
    std::FILE* f = std::fopen(config.c_str(), "w");
    std::fprintf(f,
                 "url = \"ws://127.0.0.1/\"\ndata_dir = \"%s\"\nmap_size = %llu\nsearch = false\n"
                 "bind = \"127.0.0.1:0\"\nmetrics_bind = \"\"\n",
                 data.c_str(), static_cast<unsigned long long>(kMapSize));
    std::fclose(f);
    test::Command c;
    c.argv = {test::relay_binary(), "-c", config, "serve"};
    c.env = {{"HOME", data.string()}, {"NO_COLOR", "1"}, {"PATH", "/usr/bin:/bin"}};
    child_ = std::make_unique<test::Child>(test::Child::start(c));
    const std::string banner = "listening on ws://127.0.0.1:";
    if (!child_->wait_for_out(banner)) std::abort();
    const std::string out = child_->out_so_far();
    port_ = static_cast<uint16_t>(std::stoul(out.substr(out.find(banner) + banner.size())));
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(socket()) && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!std::filesystem::exists(socket())) std::abort();
  }
  ~Relay() {
    child_->kill(SIGTERM);
    child_->wait();
  }
  std::string socket() const { return db_ + "/control.sock"; }
  uint16_t port() const { return port_; }

 private:
  std::string db_;
  uint16_t port_ = 0;
  std::unique_ptr<test::Child> child_;
};

// Signed notes, made once per run for whichever case needs them first.
const std::vector<std::string>& notes() {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> out(count_from_env("KAVRO_BENCH_RELAY_IMPORT_EVENTS", 100'000));
    make_signed_notes(out.size(), [&](size_t i, Event e) { out[i] = e.to_json(); });
    return out;
  }();
  return lines;
}

// Publishers on their own connections, 32 EVENTs in flight each, until the
// value goes; how many OKs came back.
class PublishLoad {
 public:
  PublishLoad(uint16_t port, int connections) {
    const std::vector<std::string>& events = notes();
    for (int c = 0; c < connections; ++c) {
      threads_.emplace_back([this, port, c, connections, &events] {
        auto client = test::RawWsClient::connect(port);
        if (!client) std::abort();
        size_t next = static_cast<size_t>(c);
        while (!stop_.load()) {
          int sent = 0;
          for (; sent < 32; ++sent, next += static_cast<size_t>(connections))
            if (!client->send_text("[\"EVENT\"," + events[next % events.size()] + "]")) return;
          for (int i = 0; i < sent; ++i) {
            if (!client->read_text()) return;
            oks_.fetch_add(1);
          }
        }
      });
    }
  }
  ~PublishLoad() {
    stop_.store(true);
    for (auto& t : threads_) t.join();
  }
  uint64_t oks() const { return oks_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> oks_{0};
  std::vector<std::thread> threads_;
};

// One request and its one reply on a connection of its own; seconds.
double round_trip(const std::string& socket, const control::Request& request, std::optional<control::Reply>& reply) {
  const auto start = Clock::now();
  auto connection = or_die(control::connect_control(socket), "connect");
  if (!connection) std::abort();
  reply = or_die(control::ask(*connection, request), "ask");
  return seconds(Clock::now() - start);
}

// range(0): 0 delete, 1 cancel; range(1): 1 under a publishing load.
void BM_ControlRoundTrip(benchmark::State& state) {
  const bool cancel = state.range(0) != 0;
  const bool loaded = state.range(1) != 0;
  const size_t trips = count_from_env("KAVRO_BENCH_CONTROL_TRIPS", 2'000);
  if (loaded) notes();
  for (auto _ : state) {
    Dir dir;
    Relay relay(dir.path / "data");
    std::unique_ptr<PublishLoad> load;
    if (loaded) {
      load = std::make_unique<PublishLoad>(relay.port(), 2);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const uint64_t oks_before = load ? load->oks() : 0;
    std::vector<double> times;
    const auto start = Clock::now();
    for (size_t i = 0; i < trips; ++i) {
      std::optional<control::Reply> reply;
      // A filter naming one event nobody stored: queued, planned at once.
      const control::Request del{control::Request::Delete{fmt::format("{{\"ids\":[\"{:064x}\"]}}", i + 1), {}, false}};
      const double d = round_trip(relay.socket(), del, reply);
      const auto* queued = std::get_if<control::Reply::Queued>(&reply->what);
      if (queued == nullptr) std::abort();
      const uint64_t id = queued->id;
      if (!cancel) {
        times.push_back(d);
        continue;
      }
      // Cancelled or already done: either way the writer's answer.
      times.push_back(round_trip(relay.socket(), control::Request{control::Request::Cancel{id}}, reply));
    }
    const double elapsed = seconds(Clock::now() - start);
    state.SetIterationTime(elapsed);
    state.counters["p50_us"] = quantile_us(times, 0.5);
    state.counters["p99_us"] = quantile_us(times, 0.99);
    if (load) state.counters["published_per_s"] = static_cast<double>(load->oks() - oks_before) / elapsed;
  }
}
BENCHMARK(BM_ControlRoundTrip)
    ->ArgNames({"cancel", "loaded"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Seconds for a writer thread of its own, on a fresh store in `db`, to store
// the records, at most 10000 unanswered at a time as an import keeps them.
double plain_writer_seconds(const std::vector<SharedRecord>& records, const std::string& db) {
  auto store = or_die(Store::open(db, kMapSize, {}, Store::OpenMode::writable), "open the store");
  auto [writer, requests] = Writer::channel(store);
  WriterContext ctx;
  ctx.store = store;
  ctx.requests = requests;
  WriterJoin join;
  if (!Writer::start(std::move(ctx), join).ok()) std::abort();
  std::atomic<size_t> answered{0}, stored{0};
  const auto start = Clock::now();
  for (size_t i = 0; i < records.size(); ++i) {
    while (i - answered.load() >= 10000) std::this_thread::sleep_for(std::chrono::microseconds(50));
    writer.send_write(records[i], WriteReply([&answered, &stored](WriteResult r) {
                        if (r.ok() && r->code == InsertOutcome::stored) stored.fetch_add(1);
                        answered.fetch_add(1);
                      }));
  }
  while (answered.load() < records.size()) std::this_thread::sleep_for(std::chrono::microseconds(50));
  const double took = seconds(Clock::now() - start);
  Writer::stop(writer, join);
  or_die(store->close(), "close the store");
  if (stored.load() != records.size()) std::abort();
  return took;
}

// range(0): 1 verify ids and signatures.
void BM_ImportThroughRelay(benchmark::State& state) {
  const bool verify = state.range(0) != 0;
  const std::vector<std::string>& lines = notes();
  Dir dir;
  const std::string file = (dir.path / "events.jsonl").string();
  {
    std::FILE* f = std::fopen(file.c_str(), "w");
    for (const std::string& l : lines) {
      std::fwrite(l.data(), 1, l.size(), f);
      std::fputc('\n', f);
    }
    std::fclose(f);
  }
  std::vector<SharedRecord> records;
  for (const std::string& l : lines) {
    auto e = or_die(Event::from_json(l), "parse");
    records.push_back(std::make_shared<const std::string>(Record::encode(e, kNoAnalysis)));
  }
  int run = 0;
  for (auto _ : state) {
    // A writer thread alone.
    const std::string plain_db = (dir.path / fmt::format("plain{}", run)).string();
    const double plain_s = plain_writer_seconds(records, plain_db);
    std::error_code plain_ec;
    std::filesystem::remove_all(plain_db, plain_ec);

    // The writer of the command itself, with the relay stopped.
    const std::string offline_db = (dir.path / fmt::format("offline{}", run)).string();
    ImportParams params;
    params.db_dir = offline_db;
    params.verify = verify;
    params.open_store = [&]() -> Result<std::shared_ptr<Store>> {
      return Store::open(offline_db, kMapSize, {}, Store::OpenMode::writable);
    };
    std::FILE* in = std::fopen(file.c_str(), "r");
    std::FILE* err = std::fopen("/dev/null", "w");
    auto start = Clock::now();
    const control::Tally here = or_die(import_here(params, in, err), "import here");
    const double here_s = seconds(Clock::now() - start);
    std::fclose(in);
    if (here.stored != lines.size()) std::abort();
    std::error_code ec;
    std::filesystem::remove_all(offline_db, ec);

    // The same lines through a relay's control.sock.
    Relay relay(dir.path / fmt::format("served{}", run++));
    in = std::fopen(file.c_str(), "r");
    start = Clock::now();
    auto fed = or_die(feed_relay(relay.socket(), in, verify, err), "feed the relay");
    const double relay_s = seconds(Clock::now() - start);
    std::fclose(in);
    std::fclose(err);
    if (!fed || fed->stored != lines.size()) std::abort();
    state.SetIterationTime(relay_s);
    state.counters["relay_events_per_s"] = static_cast<double>(lines.size()) / relay_s;
    state.counters["here_events_per_s"] = static_cast<double>(lines.size()) / here_s;
    state.counters["writer_events_per_s"] = static_cast<double>(lines.size()) / plain_s;
  }
  state.counters["events"] = static_cast<double>(lines.size());
}
BENCHMARK(BM_ImportThroughRelay)->ArgName("verify")->Arg(1)->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace control_bench
}  // namespace
}  // namespace kavro::bench
