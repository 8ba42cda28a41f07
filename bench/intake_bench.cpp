// Intake: signature checks per second on one core through the batch seam at
// n = 1, 2, 16, 128 and 256 (distinct keys, one key, one bad signature per
// batch), beside single verifications of the same signatures; and events
// accepted per second from 8 submitting threads through the duplicate check,
// the prepare threads (P = 2 and 8) and the writer into a scratch store, with
// the submit-to-OK latency and the CPU per event, beside plain send_write of
// the same records, encoded ahead, from 8 threads in the same run. "handed/s"
// is intake's own rate: events handed to the writer (or answered) per second
// until the queue is empty and no prepare thread is busy; "events/s" runs to
// the last OK, so it is the slower of intake and the writer. Last, the prepare
// stage alone under the relay's load shape (8 submitters, each with a window
// of requests in flight, as a connection has), with the gathering rules and
// the spreading ones at a batch of 8, 16 and 32, beside its serial floor (one thread doing the same work):
// how the work spreads over the prepare threads (the busiest one's share of
// their CPU), the mean batch, and the prepare threads' sleeps per event (each
// one a wake-up somebody paid for).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "analysis/analysis.h"
#include "event/event.h"
#include "key/key.h"
#include "record/record.h"
#include "relay/intake/preparers.h"
#include "relay/intake/ticket.h"
#include "store/store.h"
#include "writer/writer.h"

namespace {
namespace intake_bench {

using namespace kavro;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kEvents = 24'000;
constexpr size_t kAuthors = 300;
constexpr size_t kSubmitters = 8;

struct Scratch {
  fs::path path;
  Scratch() {
    std::string t = "/tmp/kavro-ibench-XXXXXX";
    if (!mkdtemp(t.data())) std::abort();
    path = t;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string hex_of(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

Event signed_event(const Keypair& k, uint16_t kind, uint64_t at, std::string content) {
  Event e;
  e.pubkey = hex_of(k.pubkey().data(), 32);
  e.created_at = at;
  e.kind = kind;
  e.tags = {{"t", "bench"}};
  e.content = std::move(content);
  const auto id = e.compute_id();
  e.id = hex_of(id.data(), 32);
  const auto sig = k.sign(id.data());
  e.sig = hex_of(sig.data(), 64);
  return e;
}

// Kind 1 notes with one in twenty ephemeral (kind 20001), signed once.
const std::vector<Event>& pool() {
  static const std::vector<Event> events = [] {
    std::vector<Keypair> keys;
    for (size_t i = 0; i < kAuthors; ++i) keys.push_back(Keypair::generate());
    std::vector<Event> out;
    out.reserve(kEvents);
    static const char* words[] = {"relay", "note", "the", "morning", "is", "quiet", "and", "good", "coffee", "again"};
    for (size_t i = 0; i < kEvents; ++i) {
      std::string text;
      for (size_t w = 0; w < 8 + i % 9; ++w) text += std::string(words[(i * 7 + w * 3) % 10]) + " ";
      out.push_back(signed_event(keys[i % kAuthors], i % 20 == 19 ? 20001 : 1, 1'700'000'000 + i, text));
    }
    return out;
  }();
  return events;
}

std::vector<CheckedEvent> checked_items(size_t n, bool one_key, bool one_bad) {
  static const Keypair single = Keypair::generate();
  std::vector<CheckedEvent> items;
  for (size_t i = 0; i < n; ++i) {
    const Event e = one_key ? signed_event(single, 1, 1'700'000'000 + i, "same author")
                            : pool()[i % pool().size()];
    items.push_back(*e.check());
  }
  if (one_bad) items[n / 2].sig[40] ^= 1;
  return items;
}

// What the preparers do with a batch's list: the seam, then each alone when
// it fails (one item goes alone at once).
size_t verify_like_preparers(const std::vector<CheckedEvent>& items) {
  size_t passed = 0;
  if (items.size() >= 2 && schnorr_verify_batch(items) == 1) return items.size();
  for (const CheckedEvent& it : items) passed += verify_alone(it);
  return passed;
}

// arg 0: n; arg 1: 0 distinct keys, 1 one key, 2 one bad signature in the batch.
void BM_SignatureSeam(benchmark::State& state) {
  const auto items = checked_items(static_cast<size_t>(state.range(0)), state.range(1) == 1, state.range(1) == 2);
  for (auto _ : state) benchmark::DoNotOptimize(verify_like_preparers(items));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * items.size()));
  state.counters["checks/s"] = benchmark::Counter(static_cast<double>(state.iterations() * items.size()),
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SignatureSeam)
    ->ArgNames({"n", "keys_bad"})
    ->ArgsProduct({{1, 2, 16, 128, 256}, {0, 1, 2}});

// The floor: single verifications of the same 256 signatures, no seam.
void BM_SignatureAloneFloor(benchmark::State& state) {
  const auto items = checked_items(256, false, false);
  for (auto _ : state)
    for (const CheckedEvent& it : items) benchmark::DoNotOptimize(verify_alone(it));
  state.counters["checks/s"] = benchmark::Counter(static_cast<double>(state.iterations() * items.size()),
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SignatureAloneFloor);

// ---- through intake to the writer ----

std::shared_ptr<Store> open_store(const fs::path& dir) {
  auto s = Store::open(dir.string(), uint64_t{8} << 30, StoreSettings{}, Store::OpenMode::writable);
  if (!s) std::abort();
  return std::move(s).value();
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Latencies {
  std::vector<Clock::time_point> sent, answered;
  std::atomic<size_t> done{0};
  void report(benchmark::State& state) {
    std::vector<double> us;
    us.reserve(sent.size());
    for (size_t i = 0; i < sent.size(); ++i)
      us.push_back(std::chrono::duration<double, std::micro>(answered[i] - sent[i]).count());
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
  }
};

struct RunningWriter {
  Scratch dir;
  std::shared_ptr<Store> store = open_store(dir.path);
  std::pair<Writer, std::shared_ptr<WriterChannel>> pair = Writer::channel(store);
  WriterJoin join;
  RunningWriter() {
    WriterContext ctx;
    ctx.store = store;
    ctx.requests = pair.second;
    if (!Writer::start(std::move(ctx), join).ok()) std::abort();
  }
  ~RunningWriter() { Writer::stop(pair.first, join); }
};

void wait_all(const Latencies& l, size_t n) {
  while (l.done.load(std::memory_order_acquire) < n) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// arg 0: P, the prepare threads.
void BM_IntakeToWriter(benchmark::State& state) {
  const std::vector<Event>& events = pool();
  for (auto _ : state) {
    RunningWriter w;
    auto preparers = std::make_shared<Preparers>();
    auto threads = start_preparers(preparers, static_cast<size_t>(state.range(0)));
    if (!threads) std::abort();
    Intake road{w.pair.first, nullptr, preparers, nullptr};

    Latencies lat;
    lat.sent.resize(events.size());
    lat.answered.resize(events.size());
    std::unordered_map<std::string, size_t> index;
    for (size_t i = 0; i < events.size(); ++i) index.emplace(events[i].id, i);
    std::atomic<size_t> refused{0};
    std::vector<std::shared_ptr<OkQueue>> queues;
    for (size_t t = 0; t < kSubmitters; ++t) {
      auto q = std::make_shared<OkQueue>();
      OkQueue* raw = q.get();
      q->set_waker([raw, &lat, &index, &refused] {
        while (auto a = raw->pop()) {
          lat.answered[index.at(a->id)] = Clock::now();
          if (!a->accepted) refused.fetch_add(1);
          lat.done.fetch_add(1, std::memory_order_release);
        }
      });
      queues.push_back(std::move(q));
    }

    const double cpu0 = cpu_seconds();
    const auto t0 = Clock::now();
    std::vector<std::thread> submitters;
    for (size_t t = 0; t < kSubmitters; ++t) {
      submitters.emplace_back([&, t] {
        for (size_t i = t; i < events.size(); i += kSubmitters) {
          lat.sent[i] = Clock::now();
          if (auto now = accept_with_ticket(road, events[i].id, events[i], queues[t])) {
            lat.answered[i] = Clock::now();
            lat.done.fetch_add(1, std::memory_order_release);
          }
        }
      });
    }
    for (auto& s : submitters) s.join();
    // Intake's own part ends when every event has been handed on: the queue
    // empty and no thread busy. The writer may still be storing.
    while (preparers->pending() > 0 || preparers->busy() > 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    const double handed = std::chrono::duration<double>(Clock::now() - t0).count();
    const double handed_cpu = cpu_seconds() - cpu0;
    wait_all(lat, events.size());
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = cpu_seconds() - cpu0;
    state.counters["handed/s"] = static_cast<double>(events.size()) / handed;
    state.counters["intake_cpu_us/event"] = handed_cpu * 1e6 / static_cast<double>(events.size());
    state.SetIterationTime(secs);
    state.counters["events/s"] = static_cast<double>(events.size()) / secs;
    state.counters["cpu_us/event"] = cpu * 1e6 / static_cast<double>(events.size());
    state.counters["refused"] = static_cast<double>(refused.load());
    lat.report(state);

    preparers->close();
    for (auto& t : *threads) t.join();
    for (auto& q : queues) q->set_waker(nullptr);
  }
}
BENCHMARK(BM_IntakeToWriter)->ArgName("P")->Arg(2)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The reference: the same events' records, encoded ahead, sent with plain
// send_write from 8 threads.
void BM_PlainSendWriteFloor(benchmark::State& state) {
  const std::vector<Event>& events = pool();
  std::vector<SharedRecord> records;
  for (const Event& e : events)
    if (e.kind != 20001) records.push_back(std::make_shared<const std::string>(Record::encode(e, kNoAnalysis)));
  for (auto _ : state) {
    RunningWriter w;
    Latencies lat;
    lat.sent.resize(records.size());
    lat.answered.resize(records.size());
    const double cpu0 = cpu_seconds();
    const auto t0 = Clock::now();
    std::vector<std::thread> senders;
    for (size_t t = 0; t < kSubmitters; ++t) {
      senders.emplace_back([&, t] {
        for (size_t i = t; i < records.size(); i += kSubmitters) {
          lat.sent[i] = Clock::now();
          w.pair.first.send_write(records[i], WriteReply([&lat, i](WriteResult) {
                                    lat.answered[i] = Clock::now();
                                    lat.done.fetch_add(1, std::memory_order_release);
                                  }));
        }
      });
    }
    for (auto& s : senders) s.join();
    wait_all(lat, records.size());
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(secs);
    state.counters["events/s"] = static_cast<double>(records.size()) / secs;
    state.counters["cpu_us/event"] = (cpu_seconds() - cpu0) * 1e6 / static_cast<double>(records.size());
    lat.report(state);
  }
}
BENCHMARK(BM_PlainSendWriteFloor)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- the prepare stage alone, a window in flight per submitter ----

// CPU ticks and voluntary context switches of each live "prepare-*" thread,
// from /proc/self/task.
struct PrepareThreadStats {
  std::vector<uint64_t> ticks;
  uint64_t sleeps = 0;
};

PrepareThreadStats prepare_thread_stats() {
  PrepareThreadStats out;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return out;
  while (dirent* d = readdir(dir)) {
    if (d->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + d->d_name;
    std::ifstream comm(base + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("prepare-", 0) != 0) continue;
    std::ifstream stat(base + "/stat");
    std::string line;
    std::getline(stat, line);
    // Fields after the ")" that closes the name: state is the 3rd, utime the
    // 14th and stime the 15th of the whole line.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    uint64_t utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    out.ticks.push_back(utime + stime);
    std::ifstream status(base + "/status");
    while (std::getline(status, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) out.sleeps += std::stoull(line.substr(24));
  }
  closedir(dir);
  return out;
}

// One submitter's window: it waits while `window` of its requests are in
// flight and is woken when half have come back (as a connection drains its
// OK queue in a go).
struct Window {
  std::mutex mu;
  std::condition_variable cv;
  size_t in_flight = 0;
  bool waiting = false;
};

class WindowReply final : public PrepareCallback {
 public:
  WindowReply(Window& w, size_t window, std::atomic<size_t>& done) : w_(w), window_(window), done_(done) {}
  ~WindowReply() override {
    bool wake = false;
    {
      std::lock_guard l(w_.mu);
      --w_.in_flight;
      wake = w_.waiting && w_.in_flight <= window_ / 2;
      if (wake) w_.waiting = false;
    }
    done_.fetch_add(1, std::memory_order_release);
    if (wake) w_.cv.notify_one();
  }
  void on_prepared(Prepared) override {}

 private:
  Window& w_;
  size_t window_;
  std::atomic<size_t>& done_;
};

// arg 0: 0 the gathering rules, 1 the spreading ones; arg 1: P, the prepare
// threads; arg 2: the requests each of the 8 submitters keeps in flight; arg
// 3: the rules' batch.
void BM_PrepareInFlight(benchmark::State& state) {
  const std::vector<Event>& events = pool();
  PrepareRules rules = state.range(0) == 0 ? PrepareRules::gather() : PrepareRules::spreading();
  rules.batch = static_cast<size_t>(state.range(3));
  const auto p = static_cast<size_t>(state.range(1));
  const auto window = static_cast<size_t>(state.range(2));
  for (auto _ : state) {
    auto preparers = std::make_shared<Preparers>(PrepareSeams{}, rules);
    auto threads = start_preparers(preparers, p);
    if (!threads) std::abort();
    const uint64_t batches0 = signature_counters().batches.load(), batched0 = signature_counters().batched.load();
    std::atomic<size_t> done{0};
    std::vector<Window> windows(kSubmitters);
    const auto t0 = Clock::now();
    std::vector<std::thread> submitters;
    for (size_t t = 0; t < kSubmitters; ++t) {
      submitters.emplace_back([&, t] {
        Window& w = windows[t];
        for (size_t i = t; i < events.size(); i += kSubmitters) {
          {
            std::unique_lock l(w.mu);
            if (w.in_flight >= window) {
              w.waiting = true;
              w.cv.wait(l, [&] { return !w.waiting; });
            }
            ++w.in_flight;
          }
          auto reply = std::make_unique<WindowReply>(w, window, done);
          if (preparers->submit(PrepareRequest{events[i], std::move(reply)})) std::abort();
        }
      });
    }
    for (auto& s : submitters) s.join();
    while (done.load(std::memory_order_acquire) < events.size())
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const PrepareThreadStats stats = prepare_thread_stats();
    preparers->close();
    for (auto& t : *threads) t.join();

    const auto n = static_cast<double>(events.size());
    state.SetIterationTime(secs);
    state.counters["ok/s"] = n / secs;
    const uint64_t batches = signature_counters().batches.load() - batches0;
    state.counters["mean_batch"] = static_cast<double>(signature_counters().batched.load() - batched0) /
                                   static_cast<double>(std::max<uint64_t>(batches, 1));
    uint64_t total = 0, busiest = 0;
    for (uint64_t t : stats.ticks) {
      total += t;
      busiest = std::max(busiest, t);
    }
    state.counters["busiest_share"] = static_cast<double>(busiest) / static_cast<double>(std::max<uint64_t>(total, 1));
    state.counters["sleeps/event"] = static_cast<double>(stats.sleeps) / n;
  }
}
BENCHMARK(BM_PrepareInFlight)
    ->ArgNames({"spread", "P", "window", "batch"})
    ->Args({0, 6, 16, 128})
    ->Args({1, 6, 16, 8})
    ->Args({1, 6, 16, 16})
    ->Args({1, 6, 16, 32})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The floor: the same work, one thread, no queue: the check, the signature
// alone and the record with its analysis, for the first 4000 events.
void BM_PrepareSerialFloor(benchmark::State& state) {
  const std::vector<Event>& events = pool();
  const size_t n = std::min<size_t>(events.size(), 4000);
  for (auto _ : state) {
    for (size_t i = 0; i < n; ++i) {
      auto checked = events[i].check();
      benchmark::DoNotOptimize(verify_alone(*checked));
      benchmark::DoNotOptimize(analyze_record(events[i]));
    }
  }
  state.counters["ok/s"] = benchmark::Counter(static_cast<double>(state.iterations() * n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PrepareSerialFloor)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace intake_bench
}  // namespace
