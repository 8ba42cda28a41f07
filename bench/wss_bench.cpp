// What TLS adds to a publish: EVENT-to-OK round trips, one EVENT in flight,
// from one WebSocket client over loopback to the relay binary, once served
// as ws:// and once as wss:// (a P-256 certificate made with openssl and
// placed where the relay keeps the one it obtains, so no authority is asked).
// The same blocking client runs both, over a plain socket or an OpenSSL
// connection, so the difference between the two p50s is TLS's share.
//
//   kavro-wss-bench [--events N] [--runs R] [--workers W]   (default 3000
//   measured after 300 unmeasured, 3 runs of each, alternating, the relay's
//   own worker count; medians printed with the worker count and the load)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "bench_args.h"
#include "runtime/runtime.h"
#include "event/event.h"
#include "key/key.h"
#include "support/free_port.h"
#include "tls/certificate.h"
#include "support/paths.h"

namespace {

using namespace kavro;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kDomain = "relay.test";
// Never reached: the certificate on disk is good for days, so the upkeep only sleeps.
const std::string kDirectory = "https://127.0.0.1:1/dir";

[[noreturn]] void fail(const std::string& why) { throw std::runtime_error(why); }

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int connect_nodelay(uint16_t port) {
  const int fd = kavro::test::connect_loopback(port);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// The relay binary on a scratch directory, stopped with SIGTERM at the end.
class Relay {
 public:
  Relay(const fs::path& dir, const std::string& config) {
    write_text(dir / "c.toml", config);
    const std::string log = (dir / "relay.log").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(dir.c_str()) != 0) _exit(127);
      std::freopen(log.c_str(), "w", stdout);
      ::setenv("NO_COLOR", "1", 1);
      ::execl(test::relay_binary().c_str(), test::relay_binary().c_str(), "-c", "c.toml", "serve", static_cast<char*>(nullptr));
      _exit(127);
    }
    log_ = log;
  }
  ~Relay() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  void wait_listening(uint16_t port) {
    for (int i = 0; i < 500; ++i) {
      const int fd = connect_nodelay(port);
      if (fd >= 0) {
        ::close(fd);
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    fail("the relay didn't listen: " + read_text(log_));
  }

 private:
  pid_t pid_ = -1;
  std::string log_;
};

// One connection, plain or over OpenSSL, read and written blocking.
class Connection {
 public:
  Connection(uint16_t port, SSL_CTX* tls) : fd_(connect_nodelay(port)) {
    if (fd_ < 0) fail("couldn't connect");
    if (tls == nullptr) return;
    ssl_ = SSL_new(tls);
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, kDomain.c_str());
    SSL_set1_host(ssl_, kDomain.c_str());
    static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_set_alpn_protos(ssl_, alpn, sizeof alpn);
    if (SSL_connect(ssl_) != 1) {
      char why[256];
      ERR_error_string_n(ERR_get_error(), why, sizeof why);
      fail(std::string("TLS handshake failed: ") + why);
    }
  }
  ~Connection() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    ::close(fd_);
  }
  void write(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const int n = ssl_ ? SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done))
                         : static_cast<int>(::write(fd_, bytes.data() + done, bytes.size() - done));
      if (n <= 0) fail("write failed");
      done += static_cast<size_t>(n);
    }
  }
  // Appends what one read gives.
  void read_some(std::string& into) {
    char buf[16384];
    const int n = ssl_ ? SSL_read(ssl_, buf, sizeof buf) : static_cast<int>(::read(fd_, buf, sizeof buf));
    if (n <= 0) fail("the relay closed the connection");
    into.append(buf, static_cast<size_t>(n));
  }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
};

std::string masked_text_frame(const std::string& payload, std::mt19937& rng) {
  std::string f;
  f += static_cast<char>(0x81);
  const size_t n = payload.size();
  if (n < 126) {
    f += static_cast<char>(0x80 | n);
  } else if (n < 65536) {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xff);
  } else {
    fail("frame too large");
  }
  std::array<unsigned char, 4> key{};
  for (auto& k : key) k = static_cast<unsigned char>(rng());
  f.append(reinterpret_cast<const char*>(key.data()), 4);
  for (size_t i = 0; i < n; ++i) f += static_cast<char>(payload[i] ^ key[i % 4]);
  return f;
}

// The payload of the first whole unmasked server frame in `in`, consumed; false if not whole yet.
bool take_frame(std::string& in, std::string& payload) {
  if (in.size() < 2) return false;
  size_t len = static_cast<unsigned char>(in[1]) & 0x7f;
  size_t head = 2;
  if (len == 126) {
    if (in.size() < 4) return false;
    len = (static_cast<unsigned char>(in[2]) << 8) | static_cast<unsigned char>(in[3]);
    head = 4;
  } else if (len == 127) {
    if (in.size() < 10) return false;
    len = 0;
    for (int i = 2; i < 10; ++i) len = (len << 8) | static_cast<unsigned char>(in[i]);
    head = 10;
  }
  if (in.size() < head + len) return false;
  payload = in.substr(head, len);
  in.erase(0, head + len);
  return true;
}

std::vector<std::string> signed_events(size_t n) {
  const Keypair key = Keypair::generate();
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    Event e;
    e.pubkey = to_hex(key.pubkey());
    e.created_at = static_cast<int64_t>(std::time(nullptr)) - static_cast<int64_t>(i);
    e.kind = 1;
    e.content = "a note of some ordinary length, number " + std::to_string(i);
    const auto id = e.compute_id();
    e.id = to_hex(id);
    e.sig = to_hex(key.sign(id.data()));
    out.push_back("[\"EVENT\"," + e.to_json() + "]");
  }
  return out;
}

// EVENT-to-OK times in microseconds for `events`, the first `warm` of them not counted.
std::vector<double> round_trips(Connection& c, const std::vector<std::string>& events, size_t warm) {
  std::mt19937 rng(7);
  std::string in;
  c.write("GET / HTTP/1.1\r\nHost: " + kDomain +
          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  while (in.find("\r\n\r\n") == std::string::npos) c.read_some(in);
  if (!in.starts_with("HTTP/1.1 101")) fail("no upgrade: " + in.substr(0, in.find("\r\n")));
  in.erase(0, in.find("\r\n\r\n") + 4);
  std::vector<double> times;
  for (size_t i = 0; i < events.size(); ++i) {
    const std::string frame = masked_text_frame(events[i], rng);
    const auto start = Clock::now();
    c.write(frame);
    std::string payload;
    for (;;) {
      while (!take_frame(in, payload)) c.read_some(in);
      if (payload.starts_with("[\"OK\"")) break;
    }
    const auto end = Clock::now();
    if (payload.find("true") == std::string::npos) fail("refused: " + payload);
    if (i >= warm) times.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  return times;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

struct Figures {
  double p50, p99;
};

Figures run(const fs::path& dir, bool tls, const std::vector<std::string>& events, size_t warm) {
  const uint16_t port = test::free_tcp_port();
  const std::string bind = "bind = \"127.0.0.1:" + std::to_string(port) + "\"\nmetrics_bind = \"\"\n" +
                           "data_dir = \"data\"\nsearch = false\n";
  SSL_CTX* ctx = nullptr;
  std::string config;
  if (tls) {
    // The bundle the relay would have written: the certificate, then its key.
    const fs::path made = dir / "made";
    fs::create_directories(made);
    const std::string openssl =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout '" + (made / "key.pem").string() +
        "' -out '" + (made / "cert.pem").string() + "' -days 30 -subj /CN=" + kDomain +
        " -addext subjectAltName=DNS:" + kDomain + " 2>/dev/null";
    if (std::system(openssl.c_str()) != 0) fail("openssl req failed");
    auto state_dir = tls::acme_state_dir((dir / "data/tls").string(), kDirectory);
    if (!state_dir) fail(state_dir.error().one_line());
    const fs::path pem = fs::path(*state_dir) / (kDomain + ".pem");
    write_text(pem, read_text(made / "cert.pem") + read_text(made / "key.pem"));
    ::chmod(pem.c_str(), 0600);
    config = "url = \"wss://" + kDomain + "/\"\n" + bind + "[tls]\nenabled = true\ndirectory = \"" + kDirectory +
             "\"\nhttp_bind = \"\"\n";
    ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_load_verify_locations(ctx, (made / "cert.pem").c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  } else {
    config = "url = \"ws://127.0.0.1:" + std::to_string(port) + "/\"\n" + bind;
  }
  Relay relay(dir, config);
  relay.wait_listening(port);
  std::vector<double> times;
  {
    Connection c(port, ctx);
    times = round_trips(c, events, warm);
  }
  if (ctx != nullptr) SSL_CTX_free(ctx);
  return {percentile(times, 0.5), percentile(times, 0.99)};
}

}  // namespace

int main(int argc, char** argv) {
  size_t measured = 3000;
  size_t rounds = 3;
  uint64_t workers_given = 0;
  bench::Args args("kavro-wss-bench", "EVENT-to-OK round trips to the relay binary over ws:// and over wss://.");
  args.integer("--events", &measured, "measured round trips of each run")
      .integer("--runs", &rounds, "runs of each, alternating", 1)
      .integer("--workers", &workers_given, "the relays' worker threads", 1, UINT64_MAX,
               "KAVRO_WORKER_THREADS, else the relay's own");
  args.parse(argc, argv);
  // The relays inherit it, as they would from the operator.
  if (workers_given != 0) ::setenv("KAVRO_WORKER_THREADS", std::to_string(workers_given).c_str(), 1);
  const char* pinned = std::getenv("KAVRO_WORKER_THREADS");
  const std::string workers = pinned != nullptr ? std::string(pinned) : std::to_string(available_parallelism());
  const size_t warm = 300;
  ::signal(SIGPIPE, SIG_IGN);
  try {
    const fs::path root = fs::temp_directory_path() / ("kavro-wss-bench-" + std::to_string(::getpid()));
    fs::create_directories(root);
    // The two alternate, so that a busy spell of the machine falls on both;
    // each relay gets events of its own (a second publish would be a duplicate).
    std::vector<Figures> ws, wss;
    for (size_t r = 0; r < rounds; ++r) {
      const std::string round = std::to_string(r);
      ws.push_back(run(root / ("ws" + round), false, signed_events(warm + measured), warm));
      wss.push_back(run(root / ("wss" + round), true, signed_events(warm + measured), warm));
    }
    fs::remove_all(root);
    const auto median = [](const std::vector<Figures>& v, double Figures::*field) {
      std::vector<double> values;
      for (const Figures& f : v) values.push_back(f.*field);
      return percentile(values, 0.5);
    };
    const double ws50 = median(ws, &Figures::p50), wss50 = median(wss, &Figures::p50);
    std::ifstream loadavg("/proc/loadavg");
    std::string load1, load5, load15;
    loadavg >> load1 >> load5 >> load15;
    std::printf("EVENT-to-OK, 1 in flight, %zu events a run, loopback, median of %zu runs, %s relay workers, "
                "load average %s %s %s at the end\n",
                measured, rounds, workers.c_str(), load1.c_str(), load5.c_str(), load15.c_str());
    std::printf("  ws   p50 %8.1f us   p99 %8.1f us   (reference)\n", ws50, median(ws, &Figures::p99));
    std::printf("  wss  p50 %8.1f us   p99 %8.1f us\n", wss50, median(wss, &Figures::p99));
    std::printf("  TLS adds %.3f ms to the p50 (target: under 0.3 ms)\n", (wss50 - ws50) / 1000.0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kavro-wss-bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
