// The onion service's costs, on the relay binary run as `serve` with
// `[tor] enabled` and the real tor behind the loopback-only wrapper first on
// PATH (support/loopback_tor.h). tor never reaches the public network: a
// watcher asks ss about every tor the relay runs, all along, and the run
// fails if one held a socket off loopback or isn't the wrapper's.
//   launch  serve's start to "serving on ws://….onion/ once Tor has published
//           it", tor's start included: runs on a fresh data directory each
//           and restarts on one kept (target: under 3 s)
//   key     loading the onion key file (target: under 1 ms)
//   http    keep-alive HTTP requests per second over the onion socket tor
//           hands its streams to (<tor.dir>/onion.sock) beside the same
//           relay's TCP listener (the floor), on "/" asking for the
//           information document and on "/stats", with 1 and 16 connections,
//           the same blocking client for both, the arms alternating
//           (target: at least 90% of the floor), with the relay's CPU and
//           context switches per request; beside them, what the transport alone gives that
//           client: a fixed answer of the document's size from a thread per
//           connection in this process, on a TCP and on a unix socket
// Each figure is printed beside its target and the load average.
//
//   kavro-onion-bench [--runs N] [--rounds R] [--seconds S] [--conns 1,16] [--only launch,key,http]
//                     [--verbose]
//   (defaults: 10 runs of each launch, 9 rounds of 1 s per arm, medians printed;
//   --verbose prints the slowest launch's log with each line's time)
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_args.h"
#include "bench_util.h"
#include "support/file_bytes.h"
#include "support/free_port.h"
#include "support/loopback_tor.h"
#include "support/real_tor.h"
#include "support/scratch_dir.h"
#include "tor/onion_key.h"
#include "support/paths.h"

namespace {

using namespace kavro;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using kavro::bench::process_cpu_seconds;
using Clock = std::chrono::steady_clock;

const std::string kBinary = test::relay_binary();
constexpr std::string_view kServingLine = "once Tor has published it";
constexpr std::string_view kListeningLine = "listening on ws://";

[[noreturn]] void fail(const std::string& why) { throw std::runtime_error(why); }

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen + " on " + std::to_string(std::thread::hardware_concurrency()) + " cores";
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// ---- the relay binary ----

// A scratch directory holding the wrapper, a home and the relay's config and
// data: `serve` on 127.0.0.1:port with the onion service on.
struct Site {
  ScratchDir scratch;
  uint16_t port = test::free_tcp_port();

  Site() {
    const fs::path tor = scratch.path() / "bin" / "tor";
    write_text(tor, test::loopback_tor_script(test::free_tcp_port()));
    fs::permissions(tor, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(scratch.path() / "home");
    const std::string p = std::to_string(port);
    write_text(scratch.path() / "c.toml", "url = \"ws://127.0.0.1:" + p + "/\"\nbind = \"127.0.0.1:" + p +
                                              "\"\nmetrics_bind = \"\"\ndata_dir = \"data\"\n[tor]\nenabled = true\n");
  }
  fs::path dir() const { return scratch.path(); }
  fs::path tor_dir() const { return scratch.path() / "data" / "tor"; }
  void clear_data() const { fs::remove_all(scratch.path() / "data"); }
};

// `serve` as a child: its standard output and error read on a thread of
// their own, each line stamped as it arrives; the clock starts just before
// the fork.
class Relay {
 public:
  explicit Relay(const Site& site) {
    const std::string dir = site.dir().string();
    std::vector<std::string> argv = {kBinary, "-c", "c.toml", "serve"};
    // The whole environment: nothing of the bench's own, the wrapper first.
    std::vector<std::string> env = {"NO_COLOR=1", "HOME=" + dir + "/home", "PATH=" + dir + "/bin:/usr/bin:/bin"};
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) fail("pipe failed");
    start_ = Clock::now();
    pid_ = ::fork();
    if (pid_ < 0) fail("fork failed");
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      if (::chdir(dir.c_str()) != 0) _exit(126);
      ::execve(args[0], args.data(), envp.data());
      _exit(127);
    }
    ::close(out[1]);
    reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
  }
  ~Relay() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  pid_t pid() const { return pid_; }

  // From the start to the first line holding `text`; none when the relay
  // ended first or `within` passed.
  std::optional<Clock::duration> wait_for(std::string_view text, Clock::duration within = 60s) {
    std::unique_lock lock(mu_);
    std::optional<Clock::duration> found;
    cv_.wait_for(lock, within, [&] {
      for (const auto& [at, line] : lines_) {
        if (line.find(text) != std::string::npos) {
          found = at - start_;
          return true;
        }
      }
      return ended_;
    });
    return found;
  }

  std::string log() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l.second + "\n";
    return out;
  }

  // Each line after the time from the start to its arrival.
  std::string timed_log() const {
    std::lock_guard lock(mu_);
    std::string out;
    char at[32];
    for (const auto& [when, line] : lines_) {
      std::snprintf(at, sizeof at, "  %+9.1f ms  ", ms(when - start_));
      out += at + line + "\n";
    }
    return out;
  }

  // SIGTERM, then waits for the end (SIGKILL after 30 s); how long it took.
  Clock::duration stop() {
    const auto begin = Clock::now();
    const int status = end();
    const auto took = Clock::now() - begin;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      fail("serve didn't end well on SIGTERM (status " + std::to_string(status) + "); its log:\n" + log());
    return took;
  }

  // The same for a relay that may have ended by itself; its wait status.
  int end() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    const auto deadline = Clock::now() + 30s;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(1ms);
    }
    pid_ = -1;
    reader_.join();
    return status;
  }

  // The lines from the first "Error:" on: what a failed start said.
  std::string error_lines() const {
    const std::string all = log();
    const size_t at = all.find("Error:");
    return at == std::string::npos ? all : all.substr(at);
  }

 private:
  void read_lines(int fd) {
    std::string partial;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      const auto at = Clock::now();
      partial.append(buf, static_cast<size_t>(n));
      std::lock_guard lock(mu_);
      for (size_t nl; (nl = partial.find('\n')) != std::string::npos; partial.erase(0, nl + 1))
        lines_.emplace_back(at, partial.substr(0, nl));
      cv_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  Clock::time_point start_;
  pid_t pid_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<Clock::time_point, std::string>> lines_;
  bool ended_ = false;
};

// ---- tor stays on loopback ----

// Every 500 ms, and whenever asked: each tor the watched relay runs must be
// the wrapper's (its command line names the loopback authority) and hold no
// socket whose peer is off loopback. A relay whose tor isn't the wrapper's
// is killed at once.
class LoopbackWatch {
 public:
  LoopbackWatch() : thread_([this] { run(); }) {}
  ~LoopbackWatch() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  void watch(pid_t relay) {
    std::lock_guard lock(mu_);
    relay_ = relay;
  }
  void unwatch() {
    std::lock_guard lock(mu_);
    relay_ = -1;
  }
  void check_now() {
    std::lock_guard lock(mu_);
    check(relay_);
  }

  size_t checks() const {
    std::lock_guard lock(mu_);
    return checks_;
  }
  size_t tors_seen() const {
    std::lock_guard lock(mu_);
    return tors_.size();
  }
  std::vector<std::string> faults() const {
    std::lock_guard lock(mu_);
    return faults_;
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    while (!cv_.wait_for(lock, 500ms, [&] { return done_; })) check(relay_);
  }

  // Under mu_.
  void check(pid_t relay) {
    if (relay <= 0) return;
    for (pid_t tor : test::children_named(relay, "tor")) {
      const std::string cmd = test::read_bytes("/proc/" + std::to_string(tor) + "/cmdline");
      if (cmd.empty()) continue;  // gone meanwhile
      std::error_code ec;
      const fs::path exe = fs::read_symlink("/proc/" + std::to_string(tor) + "/exe", ec);
      if (ec || exe != "/usr/bin/tor") continue;  // the wrapper's shell, before its exec
      tors_.insert(tor);
      if (cmd.find("--UseDefaultFallbackDirs") == std::string::npos) {
        ::kill(relay, SIGKILL);
        ::kill(tor, SIGKILL);
        faults_.push_back("tor " + std::to_string(tor) + " was not run through the loopback wrapper; killed");
        continue;
      }
      auto peers = test::socket_peers_of(tor);
      if (!peers) {
        faults_.push_back("ss (iproute2) can't be run: tor's sockets went unchecked");
        continue;
      }
      ++checks_;
      for (const std::string& peer : *peers) {
        if (!test::on_loopback(peer)) faults_.push_back("tor " + std::to_string(tor) + " had a socket to " + peer);
      }
    }
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  pid_t relay_ = -1;
  size_t checks_ = 0;
  std::set<pid_t> tors_;
  std::vector<std::string> faults_;
  std::thread thread_;
};

// ---- launch ----

bool verbose = false;  // --verbose: the slowest launch's log

struct LaunchRuns {
  std::vector<double> serving_ms, listening_ms, stop_ms;
  std::string slowest_log;  // the slowest run's, with the lines' times
  size_t failed = 0;        // starts that ended before the "serving on" line
  std::string first_failure;
};

// `runs` starts of serve up to the "serving on" line, each stopped with
// SIGTERM once tor has had a moment with its network on (and the watcher a
// look at it); `fresh`: every run on a new data directory.
LaunchRuns time_launches(Site& site, LoopbackWatch& watch, size_t runs, bool fresh) {
  LaunchRuns out;
  for (size_t i = 0; i < runs; ++i) {
    if (fresh) site.clear_data();
    Relay relay(site);
    watch.watch(relay.pid());
    auto serving = relay.wait_for(kServingLine);
    if (!serving) {
      // A start that fails is a result too: counted, and the runs go on.
      watch.unwatch();
      const int status = relay.end();
      if (out.failed++ == 0)
        out.first_failure = "exit status " + std::to_string(WEXITSTATUS(status)) + ": " + relay.error_lines();
      continue;
    }
    auto listening = relay.wait_for(kListeningLine, 0s);
    // tor now bootstraps: let it try its one authority while being watched.
    std::this_thread::sleep_for(300ms);
    watch.check_now();
    watch.unwatch();
    out.stop_ms.push_back(ms(relay.stop()));
    if (out.serving_ms.empty() || ms(*serving) > *std::max_element(out.serving_ms.begin(), out.serving_ms.end()))
      out.slowest_log = relay.timed_log();
    out.serving_ms.push_back(ms(*serving));
    if (listening) out.listening_ms.push_back(ms(*listening));
  }
  return out;
}

void print_launches(const char* name, const LaunchRuns& r, size_t runs) {
  if (r.failed) {
    std::printf("launch %-8s FAILED STARTS: %zu of %zu ended before \"serving on\"; the first:\n%s", name, r.failed,
                runs, r.first_failure.c_str());
  }
  if (r.serving_ms.empty()) return;
  const double worst = *std::max_element(r.serving_ms.begin(), r.serving_ms.end());
  std::printf(
      "launch %-8s serve's start to \"serving on\": median %7.1f ms  p90 %7.1f ms  max %7.1f ms over %zu runs  "
      "(target < 3000 ms: %s)\n"
      "                 to \"listening on\" (the TCP listener, before tor): median %.1f ms; "
      "SIGTERM to exit: median %.1f ms\n",
      name, median(r.serving_ms), quantile(r.serving_ms, 0.9), worst, r.serving_ms.size(),
      worst < 3000 ? "met" : "MISSED", median(r.listening_ms), median(r.stop_ms));
  if (verbose) std::printf("the slowest run's log:\n%s", r.slowest_log.c_str());
}

// ---- key ----

void time_key_loads(const Site& site, size_t loads) {
  const std::string file = (site.tor_dir() / "hs_ed25519_secret_key").string();
  if (!fs::exists(file)) {
    fs::create_directories(site.tor_dir());
    fs::permissions(site.tor_dir(), fs::perms::owner_all);
    if (auto made = tor::load_or_create_onion_key(file); !made) fail(made.error().one_line());
  }
  std::vector<double> us;
  us.reserve(loads);
  for (size_t i = 0; i < loads + loads / 10; ++i) {
    const auto begin = Clock::now();
    auto key = tor::load_or_create_onion_key(file);
    const auto took = Clock::now() - begin;
    if (!key) fail(key.error().one_line());
    if (i >= loads / 10) us.push_back(std::chrono::duration<double, std::micro>(took).count());  // after a warm-up
  }
  const double p99 = quantile(us, 0.99);
  std::printf("key    load_or_create_onion_key on an existing file: median %.1f us  p99 %.1f us over %zu loads  "
              "(target < 1000 us: %s)\n",
              median(us), p99, us.size(), p99 < 1000 ? "met" : "MISSED");
}

// ---- HTTP ----

// The context switches of all of `pid`'s threads so far, voluntary or not.
double context_switches(pid_t pid) {
  double total = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "status");
    for (std::string line; std::getline(in, line);) {
      const size_t colon = line.find("ctxt_switches:");
      if (colon != std::string::npos) total += std::strtod(line.c_str() + colon + 14, nullptr);
    }
  }
  return total;
}

struct Rate {
  double per_second = 0;
  double relay_cpu_us = 0;    // the relay's CPU time per request
  double relay_switches = 0;  // the relay's context switches per request
};

// Where the client connects: the TCP listener or the onion socket.
struct Target {
  std::string name;
  sockaddr_storage address{};
  socklen_t length = 0;
  std::string host;
};

Target tcp_target(uint16_t port) {
  Target t{"tcp", {}, sizeof(sockaddr_in), "127.0.0.1:" + std::to_string(port)};
  auto* a = reinterpret_cast<sockaddr_in*>(&t.address);
  a->sin_family = AF_INET;
  a->sin_port = htons(port);
  a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return t;
}

Target unix_target(const std::string& path, std::string host) {
  Target t{"onion", {}, sizeof(sockaddr_un), std::move(host)};
  auto* a = reinterpret_cast<sockaddr_un*>(&t.address);
  a->sun_family = AF_UNIX;
  if (path.size() >= sizeof a->sun_path) fail("the onion socket's path is too long: " + path);
  std::memcpy(a->sun_path, path.c_str(), path.size() + 1);
  return t;
}

// One keep-alive connection, one request in flight, blocking: the same code
// whatever the socket's family (the TCP one gets TCP_NODELAY, as a client
// of a request/answer protocol would).
class HttpConnection {
 public:
  explicit HttpConnection(const Target& t) {
    fd_ = ::socket(t.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) fail("socket failed");
    if (t.address.ss_family == AF_INET) {
      int one = 1;
      ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&t.address), t.length) != 0)
      fail("couldn't connect to the " + t.name + " listener: " + std::strerror(errno));
    in_.reserve(1 << 16);
  }
  ~HttpConnection() { ::close(fd_); }
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  struct Answer {
    unsigned status = 0;
    size_t body_bytes = 0;
    bool closing = false;  // "connection: close"
    std::string content_type;
  };

  // Sends `request` and reads its whole answer (the server gives every one a
  // content-length).
  Answer exchange(const std::string& request) {
    for (size_t sent = 0; sent < request.size();) {
      const ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) fail(std::string("send failed: ") + std::strerror(errno));
      sent += static_cast<size_t>(n);
    }
    size_t head_end;
    while ((head_end = in_.find("\r\n\r\n")) == std::string::npos) fill();
    Answer a;
    if (!in_.starts_with("HTTP/1.1 ") || in_.size() < 12) fail("not an HTTP/1.1 answer: " + in_.substr(0, 40));
    a.status = static_cast<unsigned>(std::atoi(in_.c_str() + 9));
    std::optional<size_t> length;
    size_t at = in_.find("\r\n") + 2;
    while (at < head_end) {
      const size_t end = in_.find("\r\n", at);
      const std::string line = in_.substr(at, end - at);
      at = end + 2;
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      if (name == "content-length") length = std::strtoull(value.c_str(), nullptr, 10);
      if (name == "connection" && value == "close") a.closing = true;
      if (name == "content-type") a.content_type = value;
      if (name == "transfer-encoding") fail("a chunked answer: this client reads content-length only");
    }
    if (!length) fail("an answer without content-length");
    const size_t whole = head_end + 4 + *length;
    while (in_.size() < whole) fill();
    a.body_bytes = *length;
    in_.erase(0, whole);
    return a;
  }

 private:
  void fill() {
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n == 0) fail("the server closed the connection");
    if (n < 0) fail(std::string("recv failed: ") + std::strerror(errno));
    in_.append(buf, static_cast<size_t>(n));
  }

  int fd_ = -1;
  std::string in_;
};

struct Route {
  std::string name;
  std::string path;
  std::string accept;  // empty: no Accept header
};

std::string request_for(const Route& r, const Target& t) {
  std::string req = "GET " + r.path + " HTTP/1.1\r\nHost: " + t.host + "\r\n";
  if (!r.accept.empty()) req += "Accept: " + r.accept + "\r\n";
  return req + "\r\n";
}

// Requests per second over `conns` connections to `t` for `seconds` after a
// short unmeasured start, and what they cost `relay` in CPU.
Rate requests_per_second(pid_t relay, const Target& t, const Route& r, size_t conns, double seconds) {
  const std::string request = request_for(r, t);
  std::atomic<bool> stop{false};
  std::vector<std::atomic<uint64_t>> done(conns);
  std::mutex error_mu;
  std::string error;
  std::vector<std::thread> threads;
  for (size_t i = 0; i < conns; ++i) {
    threads.emplace_back([&, i] {
      try {
        std::optional<HttpConnection> c(std::in_place, t);
        while (!stop.load(std::memory_order_relaxed)) {
          const auto a = c->exchange(request);
          if (a.status != 200) fail(t.name + " " + r.path + " answered " + std::to_string(a.status));
          if (a.closing) c.emplace(t);
          done[i].fetch_add(1, std::memory_order_relaxed);
        }
      } catch (const std::exception& e) {
        std::lock_guard lock(error_mu);
        if (error.empty()) error = e.what();
        stop = true;
      }
    });
  }
  auto total = [&] {
    uint64_t n = 0;
    for (auto& d : done) n += d.load(std::memory_order_relaxed);
    return n;
  };
  std::this_thread::sleep_for(300ms);
  const auto begin = Clock::now();
  const uint64_t before = total();
  const double cpu_before = relay > 0 ? process_cpu_seconds(relay) : 0;
  const double switches_before = relay > 0 ? context_switches(relay) : 0;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const uint64_t after = total();
  const double cpu_after = relay > 0 ? process_cpu_seconds(relay) : 0;
  const double switches_after = relay > 0 ? context_switches(relay) : 0;
  const auto end = Clock::now();
  stop = true;
  for (auto& th : threads) th.join();
  if (!error.empty()) fail(error);
  const double n = static_cast<double>(after - before);
  if (n == 0) return {};
  return {n / std::chrono::duration<double>(end - begin).count(), (cpu_after - cpu_before) * 1e6 / n,
          (switches_after - switches_before) / n};
}

// The onion arm beside the TCP arm on one route, the arms alternating
// round by round; `judged`: printed against the target.
void compare(const std::string& name, pid_t server, const Target& tcp, const Target& onion, const Route& r,
             size_t conns, size_t rounds, double seconds, bool judged) {
  std::vector<double> over_tcp, over_onion, ratios, cpu_tcp, cpu_onion, switches_tcp, switches_onion;
  for (size_t round = 0; round < rounds; ++round) {
    Rate a, b;
    if (round % 2 == 0) {
      a = requests_per_second(server, tcp, r, conns, seconds);
      b = requests_per_second(server, onion, r, conns, seconds);
    } else {
      b = requests_per_second(server, onion, r, conns, seconds);
      a = requests_per_second(server, tcp, r, conns, seconds);
    }
    over_tcp.push_back(a.per_second);
    over_onion.push_back(b.per_second);
    ratios.push_back(b.per_second / a.per_second);
    cpu_tcp.push_back(a.relay_cpu_us);
    cpu_onion.push_back(b.relay_cpu_us);
    switches_tcp.push_back(a.relay_switches);
    switches_onion.push_back(b.relay_switches);
  }
  const double ratio = median(over_onion) / median(over_tcp);
  std::printf("http   %-30s %2zu conn  unix %8.0f/s  tcp %8.0f/s  unix/tcp %.2f (per round: median %.2f, %.2f..%.2f)",
              name.c_str(), conns, median(over_onion), median(over_tcp), ratio, median(ratios),
              *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
  if (judged) {
    std::printf("  (target >= 0.90: %s)\n", ratio >= 0.90 ? "met" : "MISSED");
    std::printf("%47sthe relay per request: CPU unix %.1f us  tcp %.1f us; context switches unix %.2f  tcp %.2f\n",
                "", median(cpu_onion), median(cpu_tcp), median(switches_onion), median(switches_tcp));
  } else {
    std::printf("\n");
  }
  std::fflush(stdout);
}

// The transport alone: a fixed answer of `body_bytes` to every request, from
// a thread per connection in this process, on a TCP and a unix socket. What
// the kernel gives the same client on either, with no server work to speak of.
class FixedAnswerServer {
 public:
  FixedAnswerServer(const fs::path& unix_path, size_t body_bytes)
      : answer_("HTTP/1.1 200 OK\r\ncontent-type: application/nostr+json\r\ncontent-length: " +
                std::to_string(body_bytes) + "\r\n\r\n" + std::string(body_bytes, 'x')) {
    tcp_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (::bind(tcp_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(tcp_fd_, 64) != 0 ||
        ::getsockname(tcp_fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
      fail("the fixed-answer server couldn't listen on TCP");
    tcp_ = tcp_target(ntohs(a.sin_port));
    unix_ = unix_target(unix_path.string(), "fixed");
    unix_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(unix_fd_, reinterpret_cast<const sockaddr*>(&unix_.address), unix_.length) != 0 ||
        ::listen(unix_fd_, 64) != 0)
      fail("the fixed-answer server couldn't listen on " + unix_path.string());
    for (int fd : {tcp_fd_, unix_fd_}) acceptors_.emplace_back([this, fd] { accept_loop(fd); });
  }
  ~FixedAnswerServer() {
    stopping_ = true;
    ::shutdown(tcp_fd_, SHUT_RDWR);
    ::shutdown(unix_fd_, SHUT_RDWR);
    for (auto& t : acceptors_) t.join();
    ::close(tcp_fd_);
    ::close(unix_fd_);
    std::lock_guard lock(mu_);
    for (auto& t : conns_) t.join();
  }
  const Target& tcp() const { return tcp_; }
  const Target& unix_socket() const { return unix_; }

 private:
  void accept_loop(int listener) {
    for (;;) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_ || errno != EINTR) return;
        continue;
      }
      if (listener == tcp_fd_) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      }
      std::lock_guard lock(mu_);
      conns_.emplace_back([this, fd] { serve(fd); });
    }
  }
  // Answers each whole request head; ends when the client closes.
  void serve(int fd) {
    std::string in;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      for (size_t end; (end = in.find("\r\n\r\n")) != std::string::npos; in.erase(0, end + 4)) {
        if (::send(fd, answer_.data(), answer_.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer_.size())) {
          ::close(fd);
          return;
        }
      }
    }
    ::close(fd);
  }

  std::string answer_;
  int tcp_fd_ = -1, unix_fd_ = -1;
  Target tcp_, unix_;
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> acceptors_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
};

void time_http(Site& site, LoopbackWatch& watch, size_t rounds, double seconds,
               const std::vector<size_t>& conn_counts) {
  Relay relay(site);
  watch.watch(relay.pid());
  if (!relay.wait_for(kServingLine))
    fail("serve didn't log \"" + std::string(kServingLine) + "\"; its log:\n" + relay.log());
  auto key = tor::read_onion_key_file((site.tor_dir() / "hs_ed25519_secret_key").string());
  if (!key || !*key) fail("no onion key after the start");
  const Target tcp = tcp_target(site.port);
  const Target onion = unix_target((site.tor_dir() / "onion.sock").string(), (*key)->onion_address);
  const std::vector<Route> routes = {{"GET / (information document)", "/", "application/nostr+json"},
                                     {"GET /stats", "/stats", ""}};

  // What each arm answers, once, so that a wrong answer isn't measured fast.
  size_t information_bytes = 0;
  for (const Route& r : routes) {
    for (const Target* t : {&tcp, &onion}) {
      HttpConnection c(*t);
      const auto a = c.exchange(request_for(r, *t));
      if (a.status != 200) fail(t->name + " " + r.path + " answered " + std::to_string(a.status));
      if (!r.accept.empty() && a.content_type != r.accept)
        fail(t->name + " " + r.path + " answered " + a.content_type + ", not " + r.accept);
      std::printf("http   %-5s %-7s answers %u, %zu bytes of %s\n", t->name.c_str(), r.path.c_str(), a.status,
                  a.body_bytes, a.content_type.c_str());
      if (r.path == "/" && t == &onion) information_bytes = a.body_bytes;
    }
  }
  std::printf("http   keep-alive requests/s, median of %zu rounds of %.1f s per arm, arms alternating; load %s\n",
              rounds, seconds, load_average().c_str());
  {
    FixedAnswerServer fixed(site.dir() / "fixed.sock", information_bytes);
    for (size_t conns : conn_counts)
      compare("transport only (fixed answer)", -1, fixed.tcp(), fixed.unix_socket(), routes.front(), conns, rounds,
              seconds, false);
  }
  for (const Route& r : routes) {
    for (size_t conns : conn_counts) compare(r.name, relay.pid(), tcp, onion, r, conns, rounds, seconds, true);
  }
  watch.check_now();
  watch.unwatch();
  relay.stop();
}

}  // namespace

int main(int argc, char** argv) {
  // Many short rounds, the arms alternating, so that the machine's other
  // work weighs on both alike.
  size_t runs = 10, rounds = 9;
  double seconds = 1;
  std::vector<size_t> conns = {1, 16};
  std::set<std::string> only = {"launch", "key", "http"};
  bench::Args args("kavro-onion-bench",
                   "The onion service's launch time, key load and HTTP over onion.sock against TCP, with the real tor.");
  args.integer("--runs", &runs, "launches of each kind", 1)
      .integer("--rounds", &rounds, "HTTP rounds, the arms alternating", 1)
      .real("--seconds", &seconds, "each HTTP round's length", 0.1)
      .integers("--conns", &conns, "the HTTP arms' connection counts", 1)
      .names("--only", &only, "the parts that run", {"launch", "key", "http"})
      .flag("--verbose", &verbose, "print the slowest launch's log with each line's time");
  args.parse(argc, argv);
  try {
    if (::access("/usr/bin/tor", X_OK) != 0) fail("/usr/bin/tor is not installed (scripts/setup.sh installs it)");

    std::printf("onion bench: %s, load %s\n", kBinary.c_str(), load_average().c_str());
    std::fflush(stdout);
    Site site;
    LoopbackWatch watch;
    size_t failed_starts = 0;
    if (only.count("launch")) {
      const LaunchRuns fresh = time_launches(site, watch, runs, true);
      print_launches("fresh", fresh, runs);
      const LaunchRuns restart = time_launches(site, watch, runs, false);
      print_launches("restart", restart, runs);
      failed_starts = fresh.failed + restart.failed;
      std::printf("       load %s\n", load_average().c_str());
      std::fflush(stdout);
    }
    if (only.count("key")) time_key_loads(site, 2000);
    if (only.count("http")) time_http(site, watch, rounds, seconds, conns);

    const auto faults = watch.faults();
    std::printf("tor    %zu tor processes, %zu ss looks at their sockets: %s; load %s\n", watch.tors_seen(),
                watch.checks(), faults.empty() ? "all on loopback" : "FAULTS", load_average().c_str());
    for (const std::string& f : faults) std::printf("tor    FAULT: %s\n", f.c_str());
    return faults.empty() && failed_starts == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
    return 1;
  }
}
