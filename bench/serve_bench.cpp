// The end-to-end benchmark: the relay binary (`serve` with a scratch config)
// driven over loopback by the load client, each figure printed beside its
// target and beside the same scenario run against two floors, on 2 and on 8
// cores (taskset): the null relay (loopback, framing and the client, with no
// relay work) and the floor relay (the relay's run time and codec, the id
// and the signature checked, nothing stored). Scenarios, each bounded by a
// count and a deadline:
//   ok-one   1 connection, 1 EVENT in flight: OK p50
//   ok-load  8 connections x 16 EVENTs in flight: OKs per second and their
//            ratio to the floor relay's, OK p50/p99, relay CPU per event, the
//            write_queue and live_queue gauges, the writer's batch size; with
//            both 2 and 8 cores, the 8-core rate over the 2-core rate
//   stages   the relay's CPU per event at 8 x 16 over the sum of its stages,
//            measured here on one core on the same events: the id and
//            signature check, the analysis with the record's encoding, and
//            a scratch writer at the batch size the relay's metrics showed
//   req      small REQs (one author, kind 1, limit 5), one in flight per
//            client: EOSE p50/p99 at 1, 16, 100 and 1,000 clients
//   hot      on a relay holding notes and reactions to them (skewed targets),
//            16 clients: "sort:hot" REQs of kind 1, limit 100, EOSE p50/p99
//            beside plain kind-1 REQs of the same limit, same relay, same run
//   idle     10,000 idle connections: relay resident set per connection
//   bytes    the disk's sectors written per event stored, at 1 x 1 and 8 x
//            16, for a run of --events (20,000) events
//   rest     the relay's VmRSS serving an empty data directory, and the time
//            from its start on a filled one to the first upgrade
//   search   8 x 16 ingest of --search-events events with search on beside
//            search off (same events, same run): OKs per second and their
//            ratio, the store-to-searchable lag p50/p99 and the search
//            backlog gauge, the metrics scraped every 10 ms
//   words    (asked for by --only alone) on a copy of a stored and indexed
//            corpus (--words-db, --words-index, kavro-search-run-bench's),
//            search on: word REQs (one common word of --words, limit 20)
//            to EOSE, p50/p99 at 1 and 16 clients, beside plain kind-1
//            REQs of the same limit, same relay, same run
//   words-ingest (asked for by --only alone) on a copy of such a corpus,
//            search on: --ingest-rate notes a second (20,000) paced over 8
//            connections for --ingest-seconds, the index's backlog past the
//            tail's 10,000; word REQs to EOSE p50/p99, store to searchable
//            (a probe event's OK to the first word REQ that returns it)
//            p50/p99, and the search backlog gauge's max and mean
// Events are signed before any clock starts. Clients come from 127.0.0.1 to
// 127.0.0.8.
//
//   kavro-load [--relay PATH | --inproc] [--cores 2,8] [--events N] [--quick]
//              [--only ok-one,ok-load,stages,req,hot,idle,bytes,rest,search]
//              [--search-events N] [--search-commit-ms N]
//              [--words-db DIR --words-index DIR --words FILE] [--ingest-rate N] [--ingest-seconds S]
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "base/text.h"
#include "bench_args.h"
#include "bench_util.h"
#include "event/event.h"
#include "key/key.h"
#include "load_client.h"
#include "load_servers.h"
#include "load_stages.h"
#include "zipf_words.h"
#include "support/free_port.h"
#include "support/paths.h"

namespace {

using namespace kavro;
using namespace kavro::load;
using kavro::bench::process_cpu_seconds;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kSources[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4",
                                    "127.0.0.5", "127.0.0.6", "127.0.0.7", "127.0.0.8"};
constexpr size_t kClientThreads = 4;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

// ---- the relay's process: CPU time and resident set ----

double resident_bytes(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/statm");
  long pages = 0, resident = 0;
  if (!(f >> pages >> resident)) return NAN;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// VmRSS from /proc/PID/status; NaN when it can't be read.
double vm_rss_bytes(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmRSS:")) return std::strtod(line.c_str() + 6, nullptr) * 1024;
  }
  return NAN;
}

// ---- metrics ----

// The body of a GET on 127.0.0.1:port; none when it fails.
std::optional<std::string> http_get(uint16_t port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[65536];
      ssize_t n;
      while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  const size_t body = got.find("\r\n\r\n");
  if (!got.starts_with("HTTP/1.1 200") || body == std::string::npos) return std::nullopt;
  return got.substr(body + 4);
}

// The sum of a family's samples (every label set); none when absent.
std::optional<double> sample_sum(const std::string& text, std::string_view name) {
  std::optional<double> sum;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.starts_with(name) || line.size() <= name.size()) continue;
    const char after = line[name.size()];
    if (after != ' ' && after != '{') continue;
    const size_t space = line.rfind(' ');
    sum = sum.value_or(0) + std::strtod(line.c_str() + space + 1, nullptr);
  }
  return sum;
}

// The value of one series, written whole ("name{label=\"value\"}"); none when absent.
std::optional<double> series_value(const std::string& text, std::string_view series) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.size() > series.size() && line.starts_with(series) && line[series.size()] == ' ') {
      return std::strtod(line.c_str() + series.size() + 1, nullptr);
    }
  }
  return std::nullopt;
}

// What the writer has done: the events its batches held and the batches.
struct WriterCounts {
  double events = 0, batches = 0;
};
std::optional<WriterCounts> writer_counts(std::optional<uint16_t> port) {
  if (!port) return std::nullopt;
  const auto body = http_get(*port, "/metrics");
  if (!body) return std::nullopt;
  // One observation per event of a batch; the batch phase runs once a batch.
  const auto events = series_value(*body, "kavro_relay_write_batch_seconds_count");
  const auto batches = series_value(*body, "kavro_relay_writer_phases_total{phase=\"batch\"}");
  if (!events || !batches) return std::nullopt;
  return WriterCounts{*events, *batches};
}

// Scrapes the two queue gauges every 50 ms while it lives.
class GaugeWatch {
 public:
  explicit GaugeWatch(std::optional<uint16_t> port) {
    if (port) thread_ = std::thread([this, p = *port] { run(p); });
  }
  ~GaugeWatch() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  struct Seen {
    size_t scrapes = 0;
    double max = 0, total = 0;
    double mean() const { return scrapes ? total / static_cast<double>(scrapes) : NAN; }
  };
  Seen write_queue, live_queue;

 private:
  void run(uint16_t port) {
    while (!stop_) {
      if (auto body = http_get(port, "/metrics")) {
        take(write_queue, sample_sum(*body, "kavro_relay_write_queue"));
        take(live_queue, sample_sum(*body, "kavro_relay_live_queue"));
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  static void take(Seen& s, std::optional<double> v) {
    if (!v) return;
    ++s.scrapes;
    s.total += *v;
    s.max = std::max(s.max, *v);
  }
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// How far the store and the search index are, scraped every 10 ms while it
// lives: the relay's stored events and its search backlog (the store's
// next_seq less the index's published one). On a new data directory that
// only takes distinct notes, seqs run from 1 and nothing is removed, so the
// store's next_seq is the stored events plus one.
class SearchWatch {
 public:
  struct Sample {
    Clock::time_point at;
    uint64_t store_next = 0, indexed_up_to = 0;
  };
  explicit SearchWatch(uint16_t port) : thread_([this, port] { run(port); }) {}
  ~SearchWatch() { stop(); }
  // Waits at most `within` for the index to reach the store, then stops.
  void stop_once_caught_up(Clock::duration within) {
    const auto deadline = Clock::now() + within;
    while (Clock::now() < deadline && !caught_up()) std::this_thread::sleep_for(10ms);
    stop();
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Once stopped.
  const std::vector<Sample>& samples() const { return samples_; }

 private:
  bool caught_up() {
    std::lock_guard lock(mu_);
    return !samples_.empty() && samples_.back().indexed_up_to >= samples_.back().store_next;
  }
  void run(uint16_t port) {
    while (!stop_) {
      if (auto body = http_get(port, "/metrics")) {
        const auto at = Clock::now();
        const auto stored = series_value(*body, "kavro_relay_stored_events");
        const auto backlog = series_value(*body, "kavro_relay_backlog{work=\"search\"}");
        if (stored && backlog) {
          const uint64_t next = static_cast<uint64_t>(*stored) + 1;
          std::lock_guard lock(mu_);
          samples_.push_back({at, next, next - std::min<uint64_t>(next, static_cast<uint64_t>(*backlog))});
        }
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Sample> samples_;
  std::thread thread_;
};

struct SearchLag {
  std::vector<double> lag_us;  // one an event stored while watched
  uint64_t never = 0;          // stored but not searchable by the watch's end
  GaugeWatch::Seen backlog;
};

// Each event's lag from its storing to the first sample whose index holds
// it: seq s stored between samples i - 1 and i counts from sample i - 1
// (the earliest it can have been stored, and its OK came later), so the lag
// is over by at most one interval.
SearchLag search_lag(const std::vector<SearchWatch::Sample>& v) {
  SearchLag out;
  size_t j = 0;
  for (size_t i = 1; i < v.size(); ++i) {
    out.backlog.scrapes++;
    const double backlog = static_cast<double>(v[i].store_next - v[i].indexed_up_to);
    out.backlog.total += backlog;
    out.backlog.max = std::max(out.backlog.max, backlog);
    for (uint64_t s = std::max(v[i - 1].store_next, uint64_t{1}); s < v[i].store_next; ++s) {
      j = std::max(j, i);
      while (j < v.size() && v[j].indexed_up_to <= s) ++j;
      if (j == v.size()) {
        ++out.never;
      } else {
        out.lag_us.push_back(micros(v[j].at - v[i - 1].at));
      }
    }
  }
  return out;
}

// ---- the served process ----

uint16_t free_port() { return kavro::test::free_tcp_port(); }

// Set when a server ended badly: its scratch directory (log and data) stays.
bool keep_scratch = false;

struct ScratchDir {
  fs::path path;
  ScratchDir() {
    std::string t = "/tmp/kavro-load-XXXXXX";
    if (!mkdtemp(t.data())) throw std::runtime_error("couldn't make a scratch directory");
    path = t;
  }
  ~ScratchDir() {
    if (keep_scratch) {
      std::fprintf(stderr, "kept %s for its logs\n", path.c_str());
      return;
    }
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A child process serving WebSocket on loopback: started with its stdout in
// a log file, ready once it has logged "listening on ws://127.0.0.1:PORT" and
// answered a ping on a WebSocket; stopped with SIGTERM. `data`: its data
// directory, if it has one.
class Served {
 public:
  Served(std::vector<std::string> argv, fs::path log, std::optional<uint16_t> metrics_port,
         std::optional<fs::path> data)
      : log_(std::move(log)), metrics_port_(metrics_port), data_(std::move(data)) {
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::setenv("NO_COLOR", "1", 1);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      std::perror("exec");
      _exit(127);
    }
    const auto deadline = Clock::now() + 60s;
    while (!port_) {
      std::ifstream f(log_);
      std::string line;
      while (std::getline(f, line)) {
        const size_t at = line.find("listening on ws://127.0.0.1:");
        if (at != std::string::npos) port_ = static_cast<uint16_t>(std::stoi(line.substr(at + 28)));
      }
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        keep_scratch = true;
        throw std::runtime_error("the server exited before listening; its log: " + log_.string());
      }
      if (Clock::now() > deadline) throw std::runtime_error("the server didn't listen within 60 s");
      if (!port_) std::this_thread::sleep_for(2ms);
    }
  }
  ~Served() { stop(); }

  pid_t pid() const { return pid_; }
  uint16_t port() const { return *port_; }
  std::optional<uint16_t> metrics_port() const { return metrics_port_; }
  const std::optional<fs::path>& data() const { return data_; }
  // Once stopped: whether it exited with 0.
  bool stopped_cleanly() const { return clean_; }
  // Once stopped: the bytes its whole life had written to storage.
  double written_bytes() const { return written_bytes_; }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    rusage used{};
    const auto deadline = Clock::now() + 30s;
    while (::wait4(pid_, &status, WNOHANG, &used) == 0) {
      if (Clock::now() > deadline) {
        std::fprintf(stderr, "the server didn't stop within 30 s of SIGTERM; killed\n");
        ::kill(pid_, SIGKILL);
        ::wait4(pid_, &status, 0, &used);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    // Linux counts the process's storage writes (write_bytes) in 512-byte blocks here.
    written_bytes_ = static_cast<double>(used.ru_oublock) * 512;
    clean_ = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!clean_) {
      keep_scratch = true;
      if (WIFSIGNALED(status)) {
        std::fprintf(stderr, "the server was killed by signal %d; its log: %s\n", WTERMSIG(status), log_.c_str());
      } else {
        std::fprintf(stderr, "the server exited with %d; its log: %s\n", WEXITSTATUS(status), log_.c_str());
      }
    }
    pid_ = -1;
  }

 private:
  fs::path log_;
  pid_t pid_ = -1;
  std::optional<uint16_t> port_;
  std::optional<uint16_t> metrics_port_;
  std::optional<fs::path> data_;
  bool clean_ = false;
  double written_bytes_ = NAN;
};

// ---- events ----

struct Prepared {
  std::string message;  // ["EVENT",{...}]
  std::string id;
  Event event;          // what the message carries
};

constexpr std::string_view kWords[] = {
    "the",    "relay",  "keeps",   "every",  "note",    "that",   "comes",  "in",     "from",   "people",
    "who",    "write",  "about",   "their",  "day",     "and",    "the",    "things", "they",   "see",
    "a",      "small",  "garden",  "grows",  "beside",  "an",     "old",    "wall",   "where",  "children",
    "play",   "after",  "school",  "while",  "bright",  "clouds", "drift",  "slowly", "over",   "quiet",
    "hills",  "with",   "warm",    "light",  "on",      "long",   "summer", "nights", "near",   "water"};

// `n` events, event i made by `make(i)` as (unsigned event, its key) and
// signed, on several threads.
template <typename Make>
std::vector<Prepared> sign_each(size_t n, Make make) {
  std::vector<Prepared> out(n);
  const size_t threads = std::max<unsigned>(2, std::thread::hardware_concurrency() / 2);
  std::vector<std::thread> pool;
  for (size_t t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (size_t i = t; i < n; i += threads) {
        auto [e, k] = make(i);
        const auto id = e.compute_id();
        e.id = to_hex(id);
        e.sig = to_hex(k->sign(id.data()));
        out[i].id = e.id;
        out[i].message = "[\"EVENT\"," + e.to_json() + "]";
        out[i].event = std::move(e);
      }
    });
  }
  for (auto& th : pool) th.join();
  return out;
}

// Distinct kind 1 events of a few hundred bytes, by `authors` keys;
// `run` keeps ids distinct from another run's.
std::vector<Prepared> sign_events(size_t n, const std::vector<Keypair>& authors, uint64_t run) {
  const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
  return sign_each(n, [&](size_t i) {
        const Keypair& k = authors[i % authors.size()];
        Event e;
        e.pubkey = to_hex(k.pubkey());
        e.created_at = now - (i % 3600);
        e.kind = 1;
        e.tags = {{"t", "load"}};
        uint64_t x = i * 0x9E3779B97F4A7C15ull + run;
        while (e.content.size() < 300) {
          x ^= x << 13;
          x ^= x >> 7;
          x ^= x << 17;
          if (!e.content.empty()) e.content += ' ';
          e.content += kWords[x % std::size(kWords)];
        }
        e.content += " #" + std::to_string(run) + "-" + std::to_string(i);
        return std::pair{std::move(e), &k};
  });
}

// `n` reactions to `notes` by `keys`, the targets skewed towards the first
// notes (the note at u^3 of the way along, u uniform), never by the note's
// own author, so that ranked sorts have engagement of every size to order.
std::vector<Prepared> sign_reactions(size_t n, const std::vector<Prepared>& notes, const std::vector<Keypair>& keys) {
  const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
  return sign_each(n, [&](size_t i) {
    uint64_t x = i * 0x9E3779B97F4A7C15ull + 1;
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 32;
    const double u = static_cast<double>(x >> 11) / static_cast<double>(uint64_t{1} << 53);
    const Prepared& note = notes[std::min(notes.size() - 1, static_cast<size_t>(u * u * u * notes.size()))];
    size_t who = (i / notes.size() + x) % keys.size();
    if (to_hex(keys[who].pubkey()) == note.event.pubkey) who = (who + 1) % keys.size();
    Event e;
    e.pubkey = to_hex(keys[who].pubkey());
    e.created_at = now;
    e.kind = 7;
    e.tags = {{"e", note.id}, {"p", note.event.pubkey}};
    e.content = "+";
    return std::pair{std::move(e), &keys[who]};
  });
}

// ---- connections ----

using Connections = std::vector<std::unique_ptr<WsConnection>>;

Awaitable<void> open_one(WsConnection& c, uint16_t port, std::string source) { co_await c.open(port, source); }

// `n` upgraded connections, at most `wave` opening at once, connection i
// from source i % 8 and on client thread i % threads.
Connections open_connections(ClientThreads& threads, uint16_t port, size_t n, size_t wave = 500) {
  Connections conns;
  for (size_t i = 0; i < n; ++i) conns.push_back(std::make_unique<WsConnection>(threads.executor(i)));
  for (size_t start = 0; start < n; start += wave) {
    const size_t count = std::min(wave, n - start);
    threads.run_all(
        count, [&](size_t i) { return open_one(*conns[start + i], port, kSources[(start + i) % std::size(kSources)]); },
        start);
  }
  return conns;
}

// Closes every connection on its own thread once `deadline` passes, so that
// a relay that stops answering ends the scenario instead of hanging it.
class Deadline {
 public:
  Deadline(ClientThreads& threads, Connections& conns, Clock::duration within)
      : thread_([&, within] {
          std::unique_lock lock(mu_);
          if (cv_.wait_for(lock, within, [&] { return done_; })) return;
          expired_ = true;
          lock.unlock();
          for (size_t i = 0; i < conns.size(); ++i) {
            asio::post(threads.executor(i), [c = conns[i].get()] { c->close(); });
          }
        }) {}
  ~Deadline() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  bool expired() const { return expired_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::atomic<bool> expired_{false};
  std::thread thread_;
};

// ---- EVENT scenarios ----

struct OkRun {
  size_t accepted = 0;
  size_t refused = 0;
  std::string first_refusal;
  std::vector<double> latency_us;
};

// A paced publisher's rate: its k-th event is due at start + k / per_second;
// `on_ok` hears of every accepted event (its index, its OK's instant).
struct Pace {
  Clock::time_point start;
  double per_second = 0;
  std::function<void(size_t index, Clock::time_point ok)> on_ok;
};

// Publishes `events` (those with index % stride == offset) on one
// connection, keeping `depth` in flight, every OK matched to its event by id;
// with a pace, no event before it is due.
Awaitable<void> publish(WsConnection& c, const std::vector<Prepared>& events, size_t offset, size_t stride,
                        size_t depth, OkRun& run, const Pace* pace = nullptr) {
  struct InFlight {
    size_t index;
    Clock::time_point sent;
  };
  std::vector<InFlight> flying;
  size_t next = offset;
  const auto due_at = [&](size_t index) {
    const double k = static_cast<double>((index - offset) / stride);
    return pace->start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(k / pace->per_second));
  };
  auto send_more = [&] {
    const auto now = Clock::now();
    while (flying.size() < depth && next < events.size() && (!pace || due_at(next) <= now)) {
      c.queue_text(events[next].message);
      flying.push_back({next, now});
      next += stride;
    }
  };
  send_more();
  co_await c.flush();
  const WsConnection::OnText on_text = [&](std::string_view text, Clock::time_point at) {
    auto m = parse_relay_message(text);
    if (!m || m->type != RelayMessage::Type::ok) return;
    auto it = std::find_if(flying.begin(), flying.end(),
                           [&](const InFlight& f) { return events[f.index].id == m->first; });
    if (it == flying.end()) return;
    run.latency_us.push_back(micros(at - it->sent));
    if (m->accepted) {
      ++run.accepted;
      if (pace && pace->on_ok) pace->on_ok(it->index, at);
    } else if (run.refused++ == 0) {
      run.first_refusal = std::string(m->text);
    }
    *it = flying.back();
    flying.pop_back();
  };
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!flying.empty() || next < events.size()) {
    if (flying.empty()) {
      // Paced, and nothing out: wait for the next event's turn.
      timer.expires_at(due_at(next));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    } else if (!co_await c.read(on_text)) {
      throw std::runtime_error("the relay closed the connection");
    }
    send_more();
    co_await c.flush();
  }
}

struct OkFigures {
  double per_second = NAN, p50_us = NAN, p99_us = NAN, cpu_us_per_event = NAN;
  double batch_mean = NAN;  // events per writer batch, from the relay's metrics
  size_t accepted = 0, refused = 0;
  std::string first_refusal;
  GaugeWatch::Seen write_queue, live_queue;
};

// Every event answered within max(60 s, 10 ms an event).
OkFigures run_publishing(ClientThreads& threads, const Served& served, const std::vector<Prepared>& events,
                         size_t connections, size_t depth, bool watch_gauges) {
  Connections conns = open_connections(threads, served.port(), connections);
  std::vector<OkRun> runs(connections);
  std::optional<GaugeWatch> gauges;
  if (watch_gauges) gauges.emplace(served.metrics_port());
  const auto within = std::max<Clock::duration>(60s, events.size() * 10ms);
  const auto writer0 = writer_counts(served.metrics_port());
  const double cpu0 = process_cpu_seconds(served.pid());
  const auto t0 = Clock::now();
  {
    Deadline deadline(threads, conns, within);
    try {
      threads.run_all(connections, [&](size_t i) { return publish(*conns[i], events, i, connections, depth, runs[i]); });
    } catch (const std::exception& e) {
      if (!deadline.expired()) throw;
      throw std::runtime_error("the EVENTs weren't all answered within " +
                               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(within).count()) +
                               " s");
    }
  }
  const auto t1 = Clock::now();
  const double cpu1 = process_cpu_seconds(served.pid());
  const auto writer1 = writer_counts(served.metrics_port());
  OkFigures f;
  std::vector<double> all;
  for (auto& r : runs) {
    all.insert(all.end(), r.latency_us.begin(), r.latency_us.end());
    f.accepted += r.accepted;
    f.refused += r.refused;
    if (f.first_refusal.empty()) f.first_refusal = r.first_refusal;
  }
  f.per_second = static_cast<double>(all.size()) / std::chrono::duration<double>(t1 - t0).count();
  f.p50_us = percentile(all, 0.50);
  f.p99_us = percentile(all, 0.99);
  f.cpu_us_per_event = (cpu1 - cpu0) * 1e6 / static_cast<double>(std::max<size_t>(all.size(), 1));
  if (writer0 && writer1 && writer1->batches > writer0->batches) {
    f.batch_mean = (writer1->events - writer0->events) / (writer1->batches - writer0->batches);
  }
  if (gauges) {
    gauges->stop();
    f.write_queue = gauges->write_queue;
    f.live_queue = gauges->live_queue;
  }
  return f;
}

// ---- REQ scenario ----

struct ReqRun {
  std::vector<double> latency_us;
  size_t events = 0, closed = 0;
};

// The filter of a client's round, as JSON: given client + round.
using FilterOf = std::function<std::string(size_t)>;

// `rounds` REQs one after another on one connection, each closed once its
// EOSE came (the CLOSE goes out with the next REQ).
Awaitable<void> ask(WsConnection& c, size_t client, size_t rounds, const FilterOf& filter, ReqRun& run) {
  for (size_t r = 0; r < rounds; ++r) {
    const std::string sub = "q" + std::to_string(client) + "-" + std::to_string(r);
    c.queue_text("[\"REQ\",\"" + sub + "\"," + filter(client + r) + "]");
    const auto sent = Clock::now();
    co_await c.flush();
    bool ended = false;
    const WsConnection::OnText on_text = [&](std::string_view text, Clock::time_point at) {
      auto m = parse_relay_message(text);
      if (!m || m->first != sub) return;
      if (m->type == RelayMessage::Type::event) ++run.events;
      if (m->type == RelayMessage::Type::eose || m->type == RelayMessage::Type::closed) {
        run.latency_us.push_back(micros(at - sent));
        if (m->type == RelayMessage::Type::closed) ++run.closed;
        ended = true;
      }
    };
    while (!ended) {
      if (!co_await c.read(on_text)) throw std::runtime_error("the relay closed the connection");
    }
    c.queue_text("[\"CLOSE\",\"" + sub + "\"]");
  }
  co_await c.flush();
}

struct ReqFigures {
  size_t clients = 0, requests = 0;
  double p50_us = NAN, p99_us = NAN, events_per_req = NAN;
  size_t closed = 0;
};

ReqFigures run_requests(ClientThreads& threads, const Served& served, size_t clients, size_t total,
                        const FilterOf& filter) {
  Connections conns = open_connections(threads, served.port(), clients);
  const size_t rounds = std::max<size_t>(5, total / clients);
  std::vector<ReqRun> runs(clients);
  {
    Deadline deadline(threads, conns, 60s);
    try {
      threads.run_all(clients, [&](size_t i) { return ask(*conns[i], i, rounds, filter, runs[i]); });
    } catch (const std::exception& e) {
      if (!deadline.expired()) throw;
      throw std::runtime_error("the REQs weren't all answered within 60 s");
    }
  }
  ReqFigures f;
  f.clients = clients;
  std::vector<double> all;
  size_t events = 0;
  for (auto& r : runs) {
    all.insert(all.end(), r.latency_us.begin(), r.latency_us.end());
    events += r.events;
    f.closed += r.closed;
  }
  f.requests = all.size();
  f.p50_us = percentile(all, 0.50);
  f.p99_us = percentile(all, 0.99);
  f.events_per_req = static_cast<double>(events) / static_cast<double>(std::max<size_t>(all.size(), 1));
  return f;
}

// ---- idle connections ----

Awaitable<void> ping_once(WsConnection& c) {
  c.queue(Opcode::ping, "idle");
  co_await c.flush();
  bool ponged = false;
  const WsConnection::OnText ignore = [](std::string_view, Clock::time_point) {};
  const WsConnection::OnOther on_other = [&](const ServerFrame& f) { ponged = ponged || f.opcode == Opcode::pong; };
  while (!ponged) {
    if (!co_await c.read(ignore, on_other)) throw std::runtime_error("the server closed an idle connection");
  }
}

// The server's resident set growth per connection once `n` connections
// have been upgraded and each has had a ping answered.
double idle_bytes_per_connection(ClientThreads& threads, const Served& served, size_t n) {
  std::this_thread::sleep_for(500ms);
  const double before = resident_bytes(served.pid());
  Connections conns = open_connections(threads, served.port(), n);
  for (size_t start = 0; start < n; start += 500) {
    const size_t count = std::min<size_t>(500, n - start);
    threads.run_all(count, [&](size_t i) { return ping_once(*conns[start + i]); }, start);
  }
  std::this_thread::sleep_for(1s);
  const double after = resident_bytes(served.pid());
  return (after - before) / static_cast<double>(n);
}

// ---- the driver ----

// Where the relay and the clients run: the relay on the first `cores` of the
// processors this process was allowed at its start (never beyond them: a
// taskset around kavro-load holds for the relay too), the clients on the
// rest, or with the relay when none are left.
struct Placement {
  std::vector<int> relay, clients;
  std::string relay_list() const {
    std::string out;
    for (int c : relay) out += (out.empty() ? "" : ",") + std::to_string(c);
    return out;
  }
};

using kavro::bench::allowed_cpus;

Placement place(const std::vector<int>& allowed, int cores) {
  Placement p;
  const size_t n = std::min(allowed.size(), static_cast<size_t>(cores));
  p.relay.assign(allowed.begin(), allowed.begin() + static_cast<ptrdiff_t>(n));
  p.clients.assign(allowed.begin() + static_cast<ptrdiff_t>(n), allowed.end());
  if (p.clients.empty()) p.clients = allowed;
  return p;
}

constexpr std::string_view kScenarios[] = {"ok-one", "ok-load", "stages", "req",
                                           "hot",    "idle",    "bytes",  "rest", "search"};
// Scenarios that run only when named: they need data given from outside.
constexpr std::string_view kNamedScenarios[] = {"words", "words-ingest"};

struct Options {
  std::string relay;  // the binary; empty with inproc
  bool inproc = false;
  std::vector<int> cores = {2, 8};
  std::set<std::string, std::less<>> only{std::begin(kScenarios), std::end(kScenarios)};
  bool quick = false;
  size_t events = 20000;  // each bytes run's
  size_t search_events = 80000;
  uint64_t search_commit_ms = 1000;  // the search-on relay's search_commit_ms
  // The words scenario's store, search index and query words.
  std::string words_db, words_index, words_file;
  // The words-ingest scenario's pace and length.
  double ingest_rate = 20000;
  double ingest_seconds = 20;
  std::vector<int> allowed = allowed_cpus();  // this process's processors at its start
  bool wants(std::string_view scenario) const { return only.contains(scenario); }
};

std::string self_path() { return fs::read_symlink("/proc/self/exe").string(); }

enum class Kind : uint8_t { relay, null_relay, floor_relay };
constexpr Kind kKinds[] = {Kind::relay, Kind::null_relay, Kind::floor_relay};

// A new, empty data directory for the relay.
fs::path new_data_dir(const Options& o, const ScratchDir& dir, int n) {
  const fs::path data = dir.path / ("data-" + std::to_string(n));
  fs::create_directories(o.inproc ? data / "bodies" : data);
  return data;
}

// The process that serves: the relay (binary or in-process) on `data`, or
// on a new data directory when none is given; or a floor. The relay binary
// runs with search off unless `search_commit_ms` is given.
std::unique_ptr<Served> start_server(const Options& o, Kind kind, const std::string& cpus, const ScratchDir& dir,
                                     int n, std::optional<fs::path> data = std::nullopt,
                                     std::optional<uint64_t> search_commit_ms = std::nullopt) {
  std::vector<std::string> argv = {"taskset", "-c", cpus};
  const fs::path log = dir.path / ("server-" + std::to_string(n) + ".log");
  std::optional<uint16_t> metrics;
  if (kind == Kind::null_relay) {
    argv.insert(argv.end(), {self_path(), "null-relay"});
  } else if (kind == Kind::floor_relay) {
    argv.insert(argv.end(), {self_path(), "floor-relay"});
  } else {
    if (!data) data = new_data_dir(o, dir, n);
    if (o.inproc) {
      argv.insert(argv.end(), {self_path(), "inproc-relay", data->string()});
    } else {
      const uint16_t port = free_port();
      metrics = free_port();
      const fs::path config = dir.path / ("relay-" + std::to_string(n) + ".toml");
      std::ofstream(config) << "url = \"ws://127.0.0.1:" << port << "/\"\n"
                            << "bind = \"127.0.0.1:" << port << "\"\n"
                            << "metrics_bind = \"127.0.0.1:" << *metrics << "\"\n"
                            << "data_dir = \"" << data->string() << "\"\n"
                            << "map_size = 68719476736\n"
                            << (search_commit_ms ? "search = true\nsearch_commit_ms = " +
                                                           std::to_string(*search_commit_ms) + "\n"
                                                     : std::string("search = false\n"))
                            << "trends_interval = 0\n"
                            << "log = \"info\"\n";
      argv.insert(argv.end(), {o.relay, "--config", config.string(), "serve"});
    }
  }
  return std::make_unique<Served>(argv, log, metrics, kind == Kind::relay ? data : std::nullopt);
}

// Readiness: the server answers a ping on an upgraded connection.
void wait_ready(ClientThreads& threads, const Served& served) {
  const auto deadline = Clock::now() + 60s;
  for (;;) {
    try {
      Connections one = open_connections(threads, served.port(), 1);
      threads.run_all(1, [&](size_t) { return ping_once(*one[0]); });
      return;
    } catch (const std::exception& e) {
      if (Clock::now() > deadline) throw std::runtime_error(std::string("the server never answered: ") + e.what());
      std::this_thread::sleep_for(100ms);
    }
  }
}

// Until the first upgrade succeeds, trying every millisecond.
void wait_upgrade(ClientThreads& threads, const Served& served) {
  const auto deadline = Clock::now() + 60s;
  for (;;) {
    try {
      open_connections(threads, served.port(), 1);
      return;
    } catch (const std::exception& e) {
      if (Clock::now() > deadline) throw std::runtime_error(std::string("the server never upgraded: ") + e.what());
      std::this_thread::sleep_for(1ms);
    }
  }
}

std::string fixed(double v, int decimals) {
  if (std::isnan(v)) return "n/a";
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", decimals, v);
  return b;
}
std::string ms(double us) { return fixed(us / 1000.0, 3) + " ms"; }
std::string us(double v) { return fixed(v, 1) + " us"; }
std::string gauge_text(const GaugeWatch::Seen& s) {
  return s.scrapes == 0 ? "n/a" : fixed(s.mean(), 1) + "/" + fixed(s.max, 0);
}

// A figure's two floors as printed: the null relay's and the floor relay's.
struct Floors {
  std::string null_relay, floor_relay;
};

void figure(const std::string& where, const std::string& what, const std::string& value, const std::string& target,
            const Floors& floors = {}) {
  auto dash = [](const std::string& s) { return s.empty() ? "-" : s.c_str(); };
  std::printf("[%s] %-58s %14s   target %-10s null %-12s floor-relay %s\n", where.c_str(), what.c_str(),
              value.c_str(), dash(target), dash(floors.null_relay), dash(floors.floor_relay));
  std::fflush(stdout);
}

// Keeps this process (the clients, the threads it starts from now on) on the clients' cores.
void place_clients(const Placement& p) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : p.clients) CPU_SET(c, &set);
  sched_setaffinity(0, sizeof set, &set);
}

// What one server did in the EVENT, REQ and idle scenarios.
struct Figures {
  std::optional<OkFigures> one, load;
  std::vector<ReqFigures> req;
  double idle = NAN;
  std::optional<fs::path> filled;  // the relay's data directory after ok-load
};

// The events of the 1 x 1 and of the 8 x 16 runs.
struct EventSets {
  const std::vector<Prepared>& one;
  const std::vector<Prepared>& load;
};

Figures run_scenarios(const Options& o, Kind kind, const std::string& cpus, const ScratchDir& dir, int& n, ClientThreads& threads,
                      const EventSets& events, const std::vector<std::string>& authors) {
  Figures p;
  const bool load = o.wants("ok-load") || (kind == Kind::relay && o.wants("stages"));
  if (o.wants("ok-one") || load || o.wants("req")) {
    auto served = start_server(o, kind, cpus, dir, n++);
    wait_ready(threads, *served);
    if (o.wants("ok-one")) p.one = run_publishing(threads, *served, events.one, 1, 1, false);
    if (load) p.load = run_publishing(threads, *served, events.load, 8, 16, kind == Kind::relay);
    if (o.wants("req")) {
      const FilterOf small = [&](size_t i) {
        return "{\"authors\":[\"" + authors[i % authors.size()] + "\"],\"kinds\":[1],\"limit\":5}";
      };
      for (size_t clients : {size_t{1}, size_t{16}, size_t{100}, size_t{1000}}) {
        const size_t total = o.quick ? 1000 : std::max<size_t>(4000, clients * 20);
        p.req.push_back(run_requests(threads, *served, clients, total, small));
      }
    }
    served->stop();
    if (load && served->stopped_cleanly()) p.filled = served->data();
  }
  if (o.wants("idle") && kind != Kind::floor_relay) {
    auto served = start_server(o, kind, cpus, dir, n++);
    wait_ready(threads, *served);
    p.idle = idle_bytes_per_connection(threads, *served, o.quick ? 2000 : 10000);
    served->stop();
  }
  return p;
}

void print_refusals(const std::string& where, std::string_view server, const Figures& p) {
  size_t refused = 0;
  std::string first;
  for (const auto* f : {p.one ? &*p.one : nullptr, p.load ? &*p.load : nullptr}) {
    if (!f || f->refused == 0) continue;
    refused += f->refused;
    if (first.empty()) first = f->first_refusal;
  }
  if (refused > 0) {
    std::printf("[%s] %.*s refused EVENTs: %zu, the first: %s\n", where.c_str(), static_cast<int>(server.size()),
                server.data(), refused, first.c_str());
  }
}

// The relay CPU per event at 8 x 16 beside the sum of its stages, measured
// here on the same events at the batch size the relay's writer saw.
void print_stages(const std::string& where, const ScratchDir& dir, const std::vector<Prepared>& load,
                  const OkFigures& relay) {
  const std::string what = "8 x 16: ";
  double batch = relay.batch_mean;
  std::string from = "the write batches";
  if (std::isnan(batch)) {
    batch = relay.write_queue.mean();
    from = "write_queue's mean";
  }
  if (std::isnan(batch)) {
    figure(where, what + "relay CPU per event over its stages' sum", "n/a", "<= 1.25x");
    std::printf("[%s] n/a: the relay's metrics showed no write batches and no write_queue\n", where.c_str());
    return;
  }
  const size_t size = std::max<size_t>(1, static_cast<size_t>(std::lround(batch)));
  std::vector<Event> events;
  events.reserve(load.size());
  for (const Prepared& p : load) events.push_back(p.event);
  auto stages = measure_stages(events, size, (dir.path / "stages").string());
  if (!stages) {
    figure(where, what + "relay CPU per event over its stages' sum", "n/a", "<= 1.25x");
    std::printf("[%s] n/a: %s\n", where.c_str(), stages.error().one_line().c_str());
    return;
  }
  figure(where, what + "writer batch, mean events (" + from + ")", fixed(batch, 1), "");
  figure(where, what + "stage: id and signature check", us(stages->check_us), "");
  figure(where, what + "stage: analysis with record encoding", us(stages->analysis_us), "");
  figure(where, what + "stage: of it, record encoding alone", us(stages->encode_us), "");
  figure(where, what + "stage: writer at " + std::to_string(size) + " events a batch", us(stages->writer_us), "");
  figure(where, what + "stages' sum (one core)", us(stages->sum_us()), "");
  figure(where, what + "relay CPU per event over its stages' sum", fixed(relay.cpu_us_per_event / stages->sum_us(), 2) + "x",
         "<= 1.25x");
}

// The disk's bytes written per event stored by a relay on a new data
// directory: the device's counter after a sync once the relay serves, and
// after a sync once it has stopped.
struct DiskRun {
  double per_event = NAN;
  double own_per_event = NAN;  // the relay process's own write_bytes, its start and stop included
  std::string why;  // when per_event is NaN
  std::optional<fs::path> filled;
};

DiskRun disk_bytes_per_event(const Options& o, const std::string& cpus, const ScratchDir& dir, int& n, ClientThreads& threads,
                             const std::vector<Prepared>& events, size_t connections, size_t depth) {
  DiskRun run;
  const fs::path data = new_data_dir(o, dir, n);
  auto stat = block_stat_file_of(data.string());
  auto served = start_server(o, Kind::relay, cpus, dir, n++, data);
  wait_ready(threads, *served);
  std::optional<Result<uint64_t>> before;
  if (stat) before = bytes_written_after_sync(*stat);
  const OkFigures f = run_publishing(threads, *served, events, connections, depth, false);
  served->stop();
  run.own_per_event = served->written_bytes() / static_cast<double>(std::max<size_t>(f.accepted, 1));
  if (!served->stopped_cleanly()) {
    run.why = "the relay didn't stop cleanly";
    return run;
  }
  run.filled = data;
  if (!stat) {
    run.why = stat.error().one_line();
    return run;
  }
  const auto after = bytes_written_after_sync(*stat);
  if (!*before || !after) {
    run.why = (!*before ? before->error() : after.error()).one_line();
    return run;
  }
  if (f.accepted == 0) {
    run.why = "no event was stored";
    return run;
  }
  run.per_event = static_cast<double>(*after - **before) / static_cast<double>(f.accepted);
  return run;
}

void print_disk(const std::string& where, const std::string& what, const DiskRun& d, const std::string& target) {
  figure(where, what, std::isnan(d.per_event) ? "n/a" : fixed(d.per_event / 1000, 2) + " KB", target);
  if (std::isnan(d.per_event)) std::printf("[%s] n/a: %s\n", where.c_str(), d.why.c_str());
  // The device counts every writer on the disk; on a shared machine this one is the relay's alone.
  std::printf("[%s]   beside it, the relay process's own write_bytes per event: %s KB\n", where.c_str(),
              fixed(d.own_per_event / 1000, 2).c_str());
}

// ---- ranked REQ scenario ----

// The notes and then the reactions to them, published before the REQs.
struct RankedSet {
  const std::vector<Prepared>& notes;
  const std::vector<Prepared>& reactions;
};

// 16 clients asking for kind 1 at limit 100 sorted by "hot", beside the same
// REQ without the sort on the same relay: the plain REQ is the floor.
void print_hot(const Options& o, const std::string& where, const std::string& cpus, const ScratchDir& dir, int& n,
               ClientThreads& threads, const RankedSet& set) {
  auto served = start_server(o, Kind::relay, cpus, dir, n++);
  wait_ready(threads, *served);
  for (const std::vector<Prepared>* events : {&set.notes, &set.reactions}) {
    const OkFigures f = run_publishing(threads, *served, *events, 8, 16, false);
    if (f.refused > 0) {
      std::printf("[%s] the relay refused %zu of the ranked set's EVENTs, the first: %s\n", where.c_str(), f.refused,
                  f.first_refusal.c_str());
    }
  }
  const auto kind1 = [](std::string search) -> FilterOf {
    return [search](size_t) { return "{\"kinds\":[1]," + search + "\"limit\":100}"; };
  };
  const size_t clients = 16, total = o.quick ? 1000 : 4000;
  const ReqFigures plain = run_requests(threads, *served, clients, total, kind1(""));
  const ReqFigures hot = run_requests(threads, *served, clients, total, kind1("\"search\":\"sort:hot\","));
  served->stop();
  const std::string what = "16 clients, kind 1 limit 100, ";
  std::printf("[%s] ranked set: %zu notes, %zu reactions\n", where.c_str(), set.notes.size(), set.reactions.size());
  figure(where, what + "plain REQs (the floor): EOSE p50", ms(plain.p50_us), "");
  figure(where, what + "plain REQs (the floor): EOSE p99", ms(plain.p99_us), "");
  figure(where, what + "sort:hot REQs: EOSE p50", ms(hot.p50_us), "");
  figure(where, what + "sort:hot REQs: EOSE p99", ms(hot.p99_us), "< 50 ms");
  figure(where, what + "sort:hot p99 over the plain REQ's", fixed(hot.p99_us / plain.p99_us, 2), "");
  std::printf("[%s] events per REQ: plain %s, sort:hot %s\n", where.c_str(), fixed(plain.events_per_req, 2).c_str(),
              fixed(hot.events_per_req, 2).c_str());
  if (plain.closed + hot.closed > 0) {
    std::printf("[%s] CLOSED: %zu plain REQs, %zu sort:hot REQs\n", where.c_str(), plain.closed, hot.closed);
  }
}

// 8 x 16 ingest of the same events into a relay with search off and one
// with search on, each on a new data directory; the search-on relay watched
// until its index holds every event (at most its commit window and 30 s).
void print_search(const Options& o, int cores, const std::string& where, const std::string& cpus,
                  const ScratchDir& dir, int& n, ClientThreads& threads, const std::vector<Prepared>& events) {
  OkFigures off, on;
  {
    auto served = start_server(o, Kind::relay, cpus, dir, n++);
    wait_ready(threads, *served);
    off = run_publishing(threads, *served, events, 8, 16, false);
    served->stop();
  }
  SearchLag lag;
  {
    auto served = start_server(o, Kind::relay, cpus, dir, n++, std::nullopt, o.search_commit_ms);
    wait_ready(threads, *served);
    if (!served->metrics_port()) throw std::runtime_error("the search scenario needs the relay's metrics");
    SearchWatch watch(*served->metrics_port());
    on = run_publishing(threads, *served, events, 8, 16, false);
    watch.stop_once_caught_up(std::chrono::milliseconds(o.search_commit_ms) + 30s);
    served->stop();
    lag = search_lag(watch.samples());
  }
  const std::string what = "8 x 16, search on: ";
  const double budget_ms = static_cast<double>(o.search_commit_ms) + 500;
  figure(where, "8 x 16, search off: OKs per second", fixed(off.per_second, 0), "");
  figure(where, what + "OKs per second", fixed(on.per_second, 0), "");
  figure(where, what + "OKs/s over search off's", fixed(on.per_second / off.per_second, 2), cores == 8 ? ">= 0.85" : "");
  figure(where, "8 x 16, search off: OK p99", ms(off.p99_us), "");
  figure(where, what + "OK p99", ms(on.p99_us), "");
  if (lag.lag_us.empty()) {
    figure(where, what + "store-to-searchable lag p99", "n/a", "< " + fixed(budget_ms, 0) + " ms");
    std::printf("[%s] n/a: the metrics showed no search backlog (is search built in?)\n", where.c_str());
  } else {
    figure(where, what + "store-to-searchable lag p50", ms(percentile(lag.lag_us, 0.50)), "");
    figure(where, what + "store-to-searchable lag p99", ms(percentile(lag.lag_us, 0.99)),
           "< " + fixed(budget_ms, 0) + " ms");
    figure(where, what + "search backlog mean/max", gauge_text(lag.backlog), "");
  }
  if (lag.never > 0)
    std::printf("[%s] %llu events weren't searchable by the watch's end\n", where.c_str(),
                static_cast<unsigned long long>(lag.never));
  if (off.refused + on.refused > 0)
    std::printf("[%s] refused EVENTs: %zu with search off, %zu on\n", where.c_str(), off.refused, on.refused);
}

// The "common" words of a words file (lines "common WORD").
std::vector<std::string> common_words(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("common ")) out.push_back(line.substr(7));
  if (out.empty()) throw std::runtime_error("no common words in " + path);
  return out;
}

// The relay, search on, serving a copy of the given store and index.
std::unique_ptr<Served> serve_words_corpus(const Options& o, const std::string& cpus, const ScratchDir& dir, int& n,
                                           ClientThreads& threads) {
  const fs::path data = dir.path / ("data-" + std::to_string(n));
  fs::create_directories(data);
  fs::copy(o.words_db, data / "db", fs::copy_options::recursive);
  fs::copy(o.words_index, data / "search", fs::copy_options::recursive);
  auto served = start_server(o, Kind::relay, cpus, dir, n++, data, o.search_commit_ms);
  wait_ready(threads, *served);
  return served;
}

// On a copy of the given store and index, with search on: REQs of one
// common word at limit 20 beside plain kind-1 REQs of the same limit, at 1
// and 16 clients; the plain REQ is the floor. Each kind is asked once
// untimed first, so that both find the relay warm.
void print_words(const Options& o, const std::string& where, const std::string& cpus, const ScratchDir& dir, int& n,
                 ClientThreads& threads) {
  if (o.words_db.empty() || o.words_index.empty() || o.words_file.empty())
    throw std::runtime_error("the words scenario needs --words-db, --words-index and --words");
  if (o.inproc) throw std::runtime_error("the words scenario runs the relay binary, not --inproc");
  const std::vector<std::string> words = common_words(o.words_file);
  auto served = serve_words_corpus(o, cpus, dir, n, threads);
  const FilterOf plain = [](size_t) { return std::string("{\"kinds\":[1],\"limit\":20}"); };
  const FilterOf word = [&words](size_t i) {
    return "{\"search\":\"" + words[i % words.size()] + "\",\"limit\":20}";
  };
  run_requests(threads, *served, 1, std::min<size_t>(words.size(), 200), word);
  run_requests(threads, *served, 1, 50, plain);
  const size_t total = o.quick ? 500 : 4000;
  struct Pair {
    size_t clients;
    ReqFigures plain, word;
  };
  std::vector<Pair> got;
  for (size_t clients : {size_t{1}, size_t{16}})
    got.push_back({clients, run_requests(threads, *served, clients, total, plain),
                   run_requests(threads, *served, clients, total, word)});
  served->stop();
  std::printf("[%s] words: %zu common words, the store and index of %s\n", where.c_str(), words.size(),
              o.words_index.c_str());
  for (const Pair& p : got) {
    const std::string what = std::to_string(p.clients) + (p.clients == 1 ? " client" : " clients") + ", limit 20, ";
    figure(where, what + "kind-1 REQs (the floor): EOSE p50", ms(p.plain.p50_us), "");
    figure(where, what + "kind-1 REQs (the floor): EOSE p99", ms(p.plain.p99_us), "");
    figure(where, what + "word REQs: EOSE p50", ms(p.word.p50_us), "");
    // Word REQs the relay refused measure no search: a p99 of the others
    // would hide the failures.
    const double bound_ms = p.clients == 1 ? 10 : 30;
    const std::string target = "< " + fixed(bound_ms, 0) + " ms";
    std::string verdict = p.word.p99_us < bound_ms * 1000 ? "met" : "missed";
    if (std::isnan(p.word.p99_us)) verdict = "n/a";
    if (p.word.closed > 0)
      verdict = p.word.closed == p.word.requests ? "n/a, all CLOSED"
                                                 : "n/a, " + std::to_string(p.word.closed) + " CLOSED";
    figure(where, what + "word REQs: EOSE p99", ms(p.word.p99_us), target + ": " + verdict);
    figure(where, what + "word p99 over the kind-1 REQ's", fixed(p.word.p99_us / p.plain.p99_us, 2), "");
    std::printf("[%s] events per REQ: kind-1 %s, word %s\n", where.c_str(), fixed(p.plain.events_per_req, 2).c_str(),
                fixed(p.word.events_per_req, 2).c_str());
    if (p.plain.closed + p.word.closed > 0)
      std::printf("[%s] CLOSED: %zu kind-1 REQs, %zu word REQs\n", where.c_str(), p.plain.closed, p.word.closed);
  }
}

// ---- search under ingest ----

// The probe word of ingested event i: a word no other event holds.
std::string probe_word(uint64_t run, size_t i) { return "probe" + std::to_string(run) + "x" + std::to_string(i); }

// `n` distinct notes of Zipf-drawn dictionary words (as the corpus's, up to
// 280 characters) by `authors`; every `probe_every`th also holds its probe
// word. The texts are drawn on one generator, then signed on several threads.
std::vector<Prepared> sign_word_notes(size_t n, const std::vector<Keypair>& authors, uint64_t run,
                                      size_t probe_every) {
  std::mt19937_64 rng(run);
  bench::ZipfWords zipf(bench::dictionary_words(), rng);
  std::vector<std::string> texts(n);
  for (size_t i = 0; i < n; ++i) {
    texts[i] = zipf.text(rng, 20 + rng() % 41, 250);
    if (i % probe_every == 0) texts[i] += " " + probe_word(run, i);
  }
  const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
  return sign_each(n, [&](size_t i) {
    const Keypair& k = authors[i % authors.size()];
    Event e;
    e.pubkey = to_hex(k.pubkey());
    e.created_at = now;
    e.kind = 1;
    e.content = std::move(texts[i]);
    return std::pair{std::move(e), &k};
  });
}

// What the probe client hears from the publishers: each probe's OK.
class ProbeQueue {
 public:
  void push(size_t index, Clock::time_point ok) {
    std::lock_guard lock(mu_);
    waiting_.push_back({index, ok});
  }
  std::optional<std::pair<size_t, Clock::time_point>> pop() {
    std::lock_guard lock(mu_);
    if (waiting_.empty()) return std::nullopt;
    auto front = waiting_.front();
    waiting_.pop_front();
    return front;
  }
  void close() { closed_ = true; }
  bool closed() const { return closed_; }

 private:
  std::mutex mu_;
  std::deque<std::pair<size_t, Clock::time_point>> waiting_;
  std::atomic<bool> closed_{false};
};

struct ProbeRun {
  std::vector<double> lag_us;  // from a probe's OK to the answer of the first REQ that returned it
  size_t never = 0;            // not found within 10 s
};

// Until the queue is closed and empty: for each probe, word REQs of its
// probe word one after another until one returns it.
Awaitable<void> probe(WsConnection& c, ProbeQueue& queue, uint64_t run, ProbeRun& out) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  size_t asked = 0;
  for (;;) {
    const auto next = queue.pop();
    if (!next) {
      if (queue.closed()) co_return;
      timer.expires_after(1ms);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    const auto [index, ok] = *next;
    const std::string filter = "{\"search\":\"" + probe_word(run, index) + "\",\"limit\":5}";
    for (;;) {
      ReqRun one;
      co_await ask(c, 1'000'000 + asked++, 1, [&filter](size_t) { return filter; }, one);
      const auto answered = Clock::now();
      if (one.events > 0) {
        out.lag_us.push_back(micros(answered - ok));
        break;
      }
      if (answered - ok > 10s) {
        ++out.never;
        break;
      }
    }
  }
}

// Word REQs (one common word, limit 20) one after another, until `stop`.
Awaitable<void> ask_until(WsConnection& c, size_t client, size_t clients, const FilterOf& filter,
                          const std::atomic<bool>& stop, ReqRun& run) {
  for (size_t round = 0; !stop; ++round) co_await ask(c, client + round * clients, 10, filter, run);
}

// On a copy of the given store and index, search on with search_commit_ms
// as given (the relay's default unless --search-commit-ms): 8 connections
// publish distinct notes of dictionary words at --ingest-rate for
// --ingest-seconds, while 4 clients ask word REQs of one common word at
// limit 20 to EOSE and 4 probe clients time each probe event (20 a second)
// from its OK to the first word REQ of its probe word that returns it; the
// search backlog gauge scraped every 10 ms throughout.
void print_words_ingest(const Options& o, const std::string& where, const std::string& cpus, const ScratchDir& dir,
                        int& n, ClientThreads& threads) {
  if (o.words_db.empty() || o.words_index.empty() || o.words_file.empty())
    throw std::runtime_error("the words-ingest scenario needs --words-db, --words-index and --words");
  if (o.inproc) throw std::runtime_error("the words-ingest scenario runs the relay binary, not --inproc");
  const std::vector<std::string> words = common_words(o.words_file);
  const size_t total = static_cast<size_t>(o.ingest_rate * o.ingest_seconds);
  // About 20 probes a second.
  const size_t probe_every = std::max<size_t>(1, static_cast<size_t>(o.ingest_rate / 20));
  std::vector<Keypair> keys;
  for (int i = 0; i < 256; ++i) keys.push_back(Keypair::generate());
  const uint64_t run = static_cast<uint64_t>(std::time(nullptr));
  const auto s0 = Clock::now();
  const std::vector<Prepared> events = sign_word_notes(total, keys, run, probe_every);
  std::printf("[%s] words-ingest: signed %zu notes in %.1f s (before any clock)\n", where.c_str(), events.size(),
              std::chrono::duration<double>(Clock::now() - s0).count());

  auto served = serve_words_corpus(o, cpus, dir, n, threads);
  if (!served->metrics_port()) throw std::runtime_error("the words-ingest scenario needs the relay's metrics");
  const FilterOf word = [&words](size_t i) {
    return "{\"search\":\"" + words[i % words.size()] + "\",\"limit\":20}";
  };
  // Warm, as the words scenario is.
  run_requests(threads, *served, 1, std::min<size_t>(words.size(), 200), word);

  // Probe clients enough that a probe never waits for one: a word REQ
  // scans the whole tail.
  constexpr size_t kPublishers = 8, kAskers = 4, kProbers = 4;
  Connections conns = open_connections(threads, served->port(), kPublishers + kAskers + kProbers);
  ProbeQueue probes;
  Pace pace{Clock::now() + 100ms, o.ingest_rate / kPublishers, [&](size_t index, Clock::time_point ok) {
              if (index % probe_every == 0) probes.push(index, ok);
            }};
  std::vector<OkRun> published(kPublishers);
  std::vector<ReqRun> asked(kAskers);
  std::vector<ProbeRun> probed(kProbers);
  std::atomic<bool> stop{false};
  std::atomic<size_t> ended{0};
  std::optional<SearchWatch> watch(std::in_place, *served->metrics_port());
  const auto within = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.ingest_seconds)) + 60s;
  {
    Deadline deadline(threads, conns, within);
    try {
      threads.run_all(kPublishers + kAskers + kProbers, [&](size_t i) -> Awaitable<void> {
        if (i < kPublishers) {
          co_await publish(*conns[i], events, i, kPublishers, 1'000'000, published[i], &pace);
          // The last publisher to end stops the others.
          if (++ended == kPublishers) {
            stop = true;
            probes.close();
          }
        } else if (i < kPublishers + kAskers) {
          co_await ask_until(*conns[i], i - kPublishers, kAskers, word, stop, asked[i - kPublishers]);
        } else {
          co_await probe(*conns[i], probes, run, probed[i - kPublishers - kAskers]);
        }
      });
    } catch (const std::exception& e) {
      if (!deadline.expired()) throw;
      throw std::runtime_error("the ingest didn't end within " +
                               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(within).count()) + " s");
    }
  }
  const auto t1 = Clock::now();
  watch->stop();
  const std::vector<SearchWatch::Sample> samples = watch->samples();
  watch.reset();
  served->stop();

  OkRun all;
  for (const OkRun& r : published) {
    all.latency_us.insert(all.latency_us.end(), r.latency_us.begin(), r.latency_us.end());
    all.accepted += r.accepted;
    all.refused += r.refused;
    if (all.first_refusal.empty()) all.first_refusal = r.first_refusal;
  }
  std::vector<double> req_us;
  size_t req_events = 0, req_closed = 0;
  for (const ReqRun& r : asked) {
    req_us.insert(req_us.end(), r.latency_us.begin(), r.latency_us.end());
    req_events += r.events;
    req_closed += r.closed;
  }
  ProbeRun probes_all;
  for (const ProbeRun& r : probed) {
    probes_all.lag_us.insert(probes_all.lag_us.end(), r.lag_us.begin(), r.lag_us.end());
    probes_all.never += r.never;
  }
  const SearchLag lag = search_lag(samples);
  size_t at_cap = 0;
  for (const SearchWatch::Sample& v : samples) at_cap += v.store_next - std::min(v.store_next, v.indexed_up_to) >= 10000;
  const double seconds = std::chrono::duration<double>(t1 - pace.start).count();

  const std::string what = "ingest at " + fixed(o.ingest_rate, 0) + "/s, search_commit_ms " +
                           std::to_string(o.search_commit_ms) + ": ";
  std::printf("[%s] words-ingest: %zu notes over %.1f s on 8 connections, %zu common words, the store and index of %s\n",
              where.c_str(), events.size(), seconds, words.size(), o.words_index.c_str());
  figure(where, what + "OKs per second", fixed(static_cast<double>(all.latency_us.size()) / seconds, 0), "");
  figure(where, what + "OK p99", ms(percentile(all.latency_us, 0.99)), "");
  figure(where, what + "word REQs: EOSE p50", ms(percentile(req_us, 0.50)), "");
  std::string verdict = percentile(req_us, 0.99) < 50'000 ? "met" : "missed";
  if (req_us.empty()) verdict = "n/a";
  if (req_closed > 0) verdict = "n/a, " + std::to_string(req_closed) + " CLOSED";
  figure(where, what + "word REQs: EOSE p99", ms(percentile(req_us, 0.99)), "< 50 ms: " + verdict);
  const double budget_ms = static_cast<double>(o.search_commit_ms) + 500;
  figure(where, what + "store to searchable p50", ms(percentile(probes_all.lag_us, 0.50)), "");
  std::string searchable = percentile(probes_all.lag_us, 0.99) < budget_ms * 1000 ? "met" : "missed";
  if (probes_all.lag_us.empty()) searchable = "n/a";
  if (probes_all.never > 0) searchable = "n/a, " + std::to_string(probes_all.never) + " never";
  figure(where, what + "store to searchable p99", ms(percentile(probes_all.lag_us, 0.99)),
         "< " + fixed(budget_ms, 0) + " ms: " + searchable);
  figure(where, what + "search backlog max", lag.backlog.scrapes ? fixed(lag.backlog.max, 0) : "n/a", "");
  figure(where, what + "search backlog mean", lag.backlog.scrapes ? fixed(lag.backlog.mean(), 0) : "n/a", "");
  std::printf("[%s] words-ingest: %zu word REQs, %s events each; %zu probes; %zu of %zu backlog samples at or past "
              "the tail's 10000\n",
              where.c_str(), req_us.size(),
              fixed(static_cast<double>(req_events) / static_cast<double>(std::max<size_t>(req_us.size(), 1)), 2)
                  .c_str(),
              probes_all.lag_us.size() + probes_all.never, at_cap, samples.size());
  if (all.refused > 0)
    std::printf("[%s] the relay refused %zu EVENTs, the first: %s\n", where.c_str(), all.refused,
                all.first_refusal.c_str());
}

// The relay's 8 x 16 OKs per second, when it ran.
std::optional<double> run_cores(const Options& o, int cores, const EventSets& events,
                                const std::vector<Prepared>& disk_events, const std::vector<std::string>& authors,
                                const RankedSet& ranked, const std::vector<Prepared>& searched) {
  const Placement placement = place(o.allowed, cores);
  place_clients(placement);
  ScratchDir dir;
  ClientThreads threads(kClientThreads);
  const std::string where = std::to_string(cores) + " cores";
  const std::string cpus = placement.relay_list();
  std::printf("[%s] relay: taskset -c %s; clients: %zu threads on %s cores\n", where.c_str(), cpus.c_str(),
              kClientThreads, placement.clients == o.allowed ? "the same" : "the other");
  if (placement.relay.size() < static_cast<size_t>(cores)) {
    std::printf("[%s] NOTE: only %zu processors are allowed here; the relay runs on %zu, not %d\n", where.c_str(),
                o.allowed.size(), placement.relay.size(), cores);
  }
  int n = 0;
  std::map<Kind, Figures> got;
  for (Kind kind : kKinds) got[kind] = run_scenarios(o, kind, cpus, dir, n, threads, events, authors);
  const Figures& r = got[Kind::relay];
  const Figures& nul = got[Kind::null_relay];
  const Figures& fl = got[Kind::floor_relay];
  print_refusals(where, "the floor relay", fl);
  auto floors = [&](auto pick) { return Floors{pick(nul), pick(fl)}; };
  if (r.one) {
    figure(where, "1 conn x 1 EVENT in flight: OK p50", ms(r.one->p50_us), "< 0.5 ms",
           floors([](const Figures& f) { return ms(f.one->p50_us); }));
  }
  if (r.load && o.wants("ok-load")) {
    const std::string flight = "8 conns x 16 EVENTs in flight: ";
    const auto of = [&](double OkFigures::*field, auto text) {
      return floors([=](const Figures& f) { return text(f.load.value().*field); });
    };
    const auto rate = [](double v) { return fixed(v, 0); };
    figure(where, flight + "OKs per second", rate(r.load->per_second), cores == 8 ? ">= 30000" : "",
           of(&OkFigures::per_second, rate));
    figure(where, flight + "OKs/s over the floor relay's", fixed(r.load->per_second / fl.load->per_second, 2),
           cores == 8 ? ">= 0.4" : cores == 2 ? ">= 0.7" : "");
    figure(where, flight + "OK p50", ms(r.load->p50_us), "", of(&OkFigures::p50_us, ms));
    figure(where, flight + "OK p99", ms(r.load->p99_us), cores == 8 ? "< 20 ms" : "", of(&OkFigures::p99_us, ms));
    figure(where, flight + "CPU per event", us(r.load->cpu_us_per_event), "", of(&OkFigures::cpu_us_per_event, us));
    figure(where, flight + "write_queue mean/max", gauge_text(r.load->write_queue), "");
    figure(where, flight + "live_queue mean/max", gauge_text(r.load->live_queue), "");
  }
  print_refusals(where, "the relay", r);
  if (r.load && o.wants("stages")) print_stages(where, dir, events.load, *r.load);
  for (size_t i = 0; i < r.req.size(); ++i) {
    const ReqFigures& q = r.req[i];
    const std::string what = std::to_string(q.clients) + " clients, small REQs: EOSE ";
    figure(where, what + "p50", ms(q.p50_us), "", floors([&](const Figures& f) { return ms(f.req[i].p50_us); }));
    figure(where, what + "p99", ms(q.p99_us), q.clients == 16 ? "< 5 ms" : "",
           floors([&](const Figures& f) { return ms(f.req[i].p99_us); }));
    if (q.closed > 0) std::printf("[%s] %zu REQs were CLOSED\n", where.c_str(), q.closed);
  }
  if (!r.req.empty()) {
    std::printf("[%s] events per REQ: %s\n", where.c_str(), fixed(r.req.back().events_per_req, 2).c_str());
  }
  if (o.wants("hot")) print_hot(o, where, cpus, dir, n, threads, ranked);
  if (o.wants("search")) print_search(o, cores, where, cpus, dir, n, threads, searched);
  if (o.wants("words")) print_words(o, where, cpus, dir, n, threads);
  if (o.wants("words-ingest")) print_words_ingest(o, where, cpus, dir, n, threads);
  if (!std::isnan(r.idle)) {
    figure(where, std::to_string(o.quick ? 2000 : 10000) + " idle connections: bytes each", fixed(r.idle, 0),
           "< 16384", Floors{fixed(nul.idle, 0), ""});
  }
  std::optional<fs::path> filled = r.filled;
  if (o.wants("bytes")) {
    const std::string runs = std::to_string(disk_events.size()) + " events: disk bytes per event";
    print_disk(where, "1 conn x 1 EVENT, " + runs,
               disk_bytes_per_event(o, cpus, dir, n, threads, disk_events, 1, 1), "<= 12 KB");
    const DiskRun load = disk_bytes_per_event(o, cpus, dir, n, threads, disk_events, 8, 16);
    print_disk(where, "8 conns x 16 EVENTs, " + runs, load, "<= 4 KB");
    if (load.filled) filled = load.filled;
  }
  if (o.wants("rest")) {
    {
      auto served = start_server(o, Kind::relay, cpus, dir, n++);
      wait_ready(threads, *served);
      const double rss = vm_rss_bytes(served->pid());
      served->stop();
      figure(where, "empty data directory, serving: VmRSS", fixed(rss / 1e6, 1) + " MB", "< 80 MB");
    }
    if (!filled) {
      auto served = start_server(o, Kind::relay, cpus, dir, n++);
      wait_ready(threads, *served);
      run_publishing(threads, *served, events.load, 8, 16, false);
      served->stop();
      if (served->stopped_cleanly()) filled = served->data();
    }
    if (filled) {
      const auto t0 = Clock::now();
      auto served = start_server(o, Kind::relay, cpus, dir, n++, filled);
      wait_upgrade(threads, *served);
      const auto t1 = Clock::now();
      served->stop();
      figure(where, "start on a filled data directory to the first upgrade", ms(micros(t1 - t0)), "< 150 ms");
    } else {
      figure(where, "start on a filled data directory to the first upgrade", "n/a", "< 150 ms");
      std::printf("[%s] n/a: the relay that filled it didn't stop cleanly\n", where.c_str());
    }
  }
  if (r.load) return r.load->per_second;
  return std::nullopt;
}

void raise_nofile() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

int drive(const Options& o) {
  raise_nofile();
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  // The clients' sockets and the server's each count against it (one limit, inherited).
  if (o.wants("idle") && !o.quick && r.rlim_cur < 10100) {
    std::fprintf(stderr, "the idle scenario needs 10100 open files; the limit is %llu\n",
                 static_cast<unsigned long long>(r.rlim_cur));
    return 1;
  }
  std::vector<Keypair> keys;
  for (int i = 0; i < 64; ++i) keys.push_back(Keypair::generate());
  std::vector<std::string> authors;
  for (const auto& k : keys) authors.push_back(to_hex(k.pubkey()));
  const uint64_t run = static_cast<uint64_t>(std::time(nullptr));
  const auto s0 = Clock::now();
  const std::vector<Prepared> one = sign_events(o.quick ? 500 : 2000, keys, run);
  const std::vector<Prepared> load = sign_events(o.quick ? 10000 : 80000, keys, run + 1);
  const std::vector<Prepared> disk = o.wants("bytes") ? sign_events(o.events, keys, run + 2) : std::vector<Prepared>{};
  const bool hot = o.wants("hot");
  const std::vector<Prepared> notes = hot ? sign_events(o.quick ? 2000 : 20000, keys, run + 3) : std::vector<Prepared>{};
  const std::vector<Prepared> reactions =
      hot ? sign_reactions(o.quick ? 8000 : 100000, notes, keys) : std::vector<Prepared>{};
  const std::vector<Prepared> searched =
      o.wants("search") ? sign_events(o.search_events, keys, run + 4) : std::vector<Prepared>{};
  std::printf("signed %zu events in %.1f s (before any clock)\n",
              one.size() + load.size() + disk.size() + notes.size() + reactions.size() + searched.size(),
              std::chrono::duration<double>(Clock::now() - s0).count());
  std::map<int, double> rates;
  for (int cores : o.cores) {
    if (auto rate = run_cores(o, cores, EventSets{one, load}, disk, authors, RankedSet{notes, reactions}, searched))
      rates[cores] = *rate;
  }
  if (o.wants("ok-load") && rates.contains(2) && rates.contains(8)) {
    figure("8 vs 2 cores", "8 conns x 16 EVENTs in flight: OKs/s, 8 cores over 2", fixed(rates[8] / rates[2], 2),
           ">= 2.2");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "null-relay") return load::run_null_relay();
  if (!args.empty() && args[0] == "floor-relay") return load::run_floor_relay();
  bench::Args parser("kavro-load", "The relay binary under load from our own client, beside two floors.");
  if (!args.empty() && args[0] == "inproc-relay") {
    if (args.size() != 2) parser.fail("inproc-relay takes the database directory");
    return load::run_inproc_relay(args[1]);
  }
  Options o;
  o.relay = test::relay_binary();
  parser.text("--relay", &o.relay, "the relay binary")
      .flag("--inproc", &o.inproc, "serve from a relay in a process of this binary")
      .integers("--cores", &o.cores, "the core counts each run is pinned to", 1, 1024)
      .integer("--events", &o.events, "each bytes run's events", 1)
      .integer("--search-events", &o.search_events, "each search run's events", 1)
      .integer("--search-commit-ms", &o.search_commit_ms, "the search-on relay's search_commit_ms")
      .text("--words-db", &o.words_db, "the words scenario's store (a relay's db directory), copied")
      .text("--words-index", &o.words_index, "the words scenario's search index, copied")
      .text("--words", &o.words_file, "the words scenario's query words (lines \"common WORD\")")
      .real("--ingest-rate", &o.ingest_rate, "the words-ingest scenario's events per second", 1)
      .real("--ingest-seconds", &o.ingest_seconds, "the words-ingest scenario's seconds of ingest", 0.1)
      .flag("--quick", &o.quick, "fewer events and clients")
      .names("--only", &o.only, "the scenarios that run (words only when named)", [] {
        std::vector<std::string> all(std::begin(kScenarios), std::end(kScenarios));
        all.insert(all.end(), std::begin(kNamedScenarios), std::end(kNamedScenarios));
        return all;
      }());
  parser.parse(argc, argv);
  try {
    return drive(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kavro-load: %s\n", e.what());
    return 1;
  }
}
