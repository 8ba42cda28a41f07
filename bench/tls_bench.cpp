// TLS handshakes per second: full (`openssl s_time -new`) and resumed
// (`-reuse`), TLS 1.3, each fetching a 5-byte page, against the relay's TLS
// listener (in this process, answering every request with the page) and
// against `openssl s_server -WWW` with the same P-256 certificate (the
// floor: OpenSSL alone). The two alternate figure by figure over several
// rounds, so that a busy spell of the shared machine falls on both; medians
// are printed side by side with the median of the per-round ratios, for each
// runtime worker count asked for, and the load average before and after.
// "switches/conn" counts the listener process's context switches (all its
// threads) per connection: the thread hops a connection costs. "CPU us/conn"
// is the processor time (user and system) each server spent per connection,
// which a busy machine disturbs less than the rates.
//
//   kavro-tls-bench [--seconds N] [--rounds R] [--workers LIST]
//   (defaults: 3 s per figure, 5 rounds, the relay's worker count; LIST is
//   comma-separated counts, e.g. 1,8)
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/use_future.hpp>

#include "bench_args.h"
#include "http/http.h"
#include "runtime/asio.h"
#include "support/tls_serving.h"
#include "tls/listener.h"

namespace {

using namespace kavro;
namespace fs = std::filesystem;

// Runs a shell command, giving its standard output.
std::string capture(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Voluntary and involuntary context switches of every thread of this process.
long context_switches() {
  long total = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  while (dirent* e = ::readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream status(std::string("/proc/self/task/") + e->d_name + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.find("ctxt_switches:") != std::string::npos) total += std::atol(line.c_str() + line.find(':') + 1);
  }
  ::closedir(tasks);
  return total;
}

// User and system time of process `pid` in microseconds (clock ticks).
double cpu_micros(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const size_t end = text.rfind(')');
  if (end == std::string::npos) return 0;
  std::istringstream fields(text.substr(end + 2));
  std::string field;
  double ticks = 0;
  // Fields 14 and 15 (utime, stime), counted from the state (field 3).
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i >= 14) ticks += std::stod(field);
  return ticks * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Timing {
  double per_second = 0;
  long connections = 0;
};

// "N connections in T real seconds" as connections per second.
std::optional<Timing> s_time(uint16_t port, const char* mode, int seconds) {
  const std::string out = capture("openssl s_time -connect 127.0.0.1:" + std::to_string(port) + " " + mode +
                                  " -tls1_3 -www /page -time " + std::to_string(seconds) + " 2>/dev/null");
  std::smatch m;
  static const std::regex line(R"((\d+) connections in (\d+) real seconds)");
  if (!std::regex_search(out, m, line)) return std::nullopt;
  const double n = std::stod(m[1]), t = std::stod(m[2]);
  if (t <= 0) return std::nullopt;
  return Timing{n / t, std::stol(m[1])};
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t h = v.size() / 2;
  return v.size() % 2 ? v[h] : (v[h - 1] + v[h]) / 2;
}

// The relay's listener on its own runtime, answering every request with the page.
class Ours {
 public:
  static std::unique_ptr<Ours> start(size_t workers, const std::shared_ptr<tls::State>& state) {
    ::setenv("KAVRO_WORKER_THREADS", std::to_string(workers).c_str(), 1);
    auto rt = Runtime::build();
    if (!rt) return nullptr;
    auto ours = std::unique_ptr<Ours>(new Ours);
    ours->rt_ = std::move(rt).value();
    auto bound = test::bind_loopback(*ours->rt_);
    if (!bound) return nullptr;
    ours->port_ = bound->local_endpoint().port();
    Runtime& r = *ours->rt_;
    auto begin = [&]() -> Awaitable<int> {
      auto started = co_await tls::start_tls_listener(r, std::move(*bound), state);
      if (started) ours->listener_ = std::move(started).value();
      co_return 0;
    };
    asio::co_spawn(io_context(r), begin, asio::use_future).get();
    if (!ours->listener_) return nullptr;
    ours->served_ = asio::co_spawn(io_context(r),
                                   test::serve_connections(&r, ours->listener_.get(),
                                                           [](http::Stream s, std::optional<asio::ip::tcp::endpoint>) {
                                                             return test::answer_once(std::move(s), "hello");
                                                           }),
                                   asio::use_future);
    return ours;
  }
  ~Ours() {
    if (listener_) listener_->close();
    if (served_.valid()) served_.wait();
    listener_.reset();
    if (rt_) rt_->shutdown();
  }
  uint16_t port() const { return port_; }
  // A loopback port free a moment ago, for the floor.
  uint16_t free_port() {
    auto bound = test::bind_loopback(*rt_);
    return bound ? bound->local_endpoint().port() : 0;
  }
  size_t workers() const { return rt_->worker_count(); }

 private:
  Ours() = default;
  std::unique_ptr<Runtime> rt_;
  std::unique_ptr<http::Listener> listener_;
  std::future<int> served_;
  uint16_t port_ = 0;
};

// One row's figures over the rounds.
struct Row {
  std::vector<double> ours, floor, ratio, switches, ours_cpu, floor_cpu;
  bool failed = false;
};

void print_row(const char* name, const Row& row) {
  if (row.failed || row.ours.empty()) {
    std::printf("  %-22s failed\n", name);
    return;
  }
  const auto [lo, hi] = std::minmax_element(row.ours.begin(), row.ours.end());
  std::printf("  %-22s %8.0f (%4.0f-%4.0f) %10.0f %10.2f %14.1f %10.0f %10.0f\n", name, median(row.ours), *lo, *hi,
              median(row.floor), median(row.ratio), median(row.switches), median(row.ours_cpu),
              median(row.floor_cpu));
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 3;
  int rounds = 5;
  std::vector<size_t> worker_counts;
  bench::Args args("kavro-tls-bench", "TLS handshakes per second against the relay's listener and openssl s_server.");
  args.integer("--seconds", &seconds, "each figure's length in seconds", 1)
      .integer("--rounds", &rounds, "rounds, the two servers alternating", 1)
      .integers("--workers", &worker_counts, "the listener's runtime worker counts", 1, UINT64_MAX,
                "KAVRO_WORKER_THREADS, else the processors");
  args.parse(argc, argv);
  if (worker_counts.empty()) {
    const char* set = std::getenv("KAVRO_WORKER_THREADS");
    const long n = set != nullptr ? std::atol(set) : 0;
    worker_counts.push_back(n > 0 ? static_cast<size_t>(n) : available_parallelism());
  }
  const fs::path dir = fs::temp_directory_path() / ("kavro-tls-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto files = test::make_p256_certificate(dir.string(), "localhost");
  if (!files) {
    std::fprintf(stderr, "couldn't make a certificate with openssl\n");
    return 1;
  }
  std::ofstream(dir / "page") << "hello";
  auto loaded = tls::parse_certificate_bundle(test::certificate_bundle(*files));
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().one_line().c_str());
    return 1;
  }
  auto state = std::make_shared<tls::State>();
  state->certificate.store(loaded->certified_key);

  std::vector<std::unique_ptr<Ours>> listeners;
  for (size_t n : worker_counts) {
    listeners.push_back(Ours::start(n, state));
    if (!listeners.back()) {
      std::fprintf(stderr, "couldn't start the listener with %zu workers\n", n);
      return 1;
    }
  }

  // The floor: s_server with the same certificate, in the scratch directory.
  const uint16_t floor_port = listeners.front()->free_port();
  if (floor_port == 0) return 1;
  const pid_t server = ::fork();
  if (server == 0) {
    if (::chdir(dir.c_str()) != 0) _exit(127);
    ::execlp("openssl", "openssl", "s_server", "-quiet", "-accept", std::to_string(floor_port).c_str(), "-cert",
             files->cert.c_str(), "-key", files->key.c_str(), "-WWW", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  const std::string load_before = load_average();
  const char* modes[] = {"-new", "-reuse"};
  // rows[listener][mode]
  std::vector<std::array<Row, 2>> rows(listeners.size());
  for (int r = 0; r < rounds; ++r) {
    std::fprintf(stderr, "round %d of %d...\n", r + 1, rounds);
    for (size_t l = 0; l < listeners.size(); ++l) {
      for (int m = 0; m < 2; ++m) {
        Row& row = rows[l][m];
        const long switches_before = context_switches();
        const double ours_cpu_before = cpu_micros(::getpid());
        const auto ours = s_time(listeners[l]->port(), modes[m], seconds);
        const long switches = context_switches() - switches_before;
        const double ours_cpu = cpu_micros(::getpid()) - ours_cpu_before;
        const double floor_cpu_before = cpu_micros(server);
        const auto floor = s_time(floor_port, modes[m], seconds);
        const double floor_cpu = cpu_micros(server) - floor_cpu_before;
        if (!ours || !floor) {
          row.failed = true;
          continue;
        }
        row.ours.push_back(ours->per_second);
        row.floor.push_back(floor->per_second);
        row.ratio.push_back(ours->per_second / floor->per_second);
        row.switches.push_back(ours->connections > 0 ? static_cast<double>(switches) / ours->connections : 0);
        row.ours_cpu.push_back(ours->connections > 0 ? ours_cpu / ours->connections : 0);
        row.floor_cpu.push_back(floor->connections > 0 ? floor_cpu / floor->connections : 0);
      }
    }
  }
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);

  std::printf("TLS 1.3, P-256, %d s a figure, median of %d rounds; load average %s before, %s after\n", seconds,
              rounds, load_before.c_str(), load_average().c_str());
  std::printf("  %-22s %8s %-11s %10s %10s %14s %10s %10s\n", "handshakes/s", "kavro", " (min-max)", "s_server",
              "ratio", "switches/conn", "CPU us/conn", "(s_server)");
  bool ok = true;
  for (size_t l = 0; l < listeners.size(); ++l) {
    std::printf(" %zu runtime worker%s:\n", listeners[l]->workers(), listeners[l]->workers() == 1 ? "" : "s");
    print_row("full", rows[l][0]);
    print_row("resumed", rows[l][1]);
    ok = ok && !rows[l][0].failed && !rows[l][1].failed;
  }
  listeners.clear();
  fs::remove_all(dir);
  return ok ? 0 : 1;
}
