// Connections on loopback: the round trip of a binary message to its NOTICE
// at 1, 100 and 1000 connections (p50 and p99), beside a bare epoll server
// that answers the same bytes with the same reply; and the relay's memory per
// idle connection at 10000 connections (clients in a child process, from four
// 127.x source addresses), beside the test acceptor holding the same sockets
// and nothing else.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/write.hpp>

#include "bench_util.h"
#include "bench_store.h"
#include "relay/counters.h"
#include "relay/protocol/connection.h"
#include "relay/state.h"
#include "support/raw_ws_client.h"
#include "support/relay_state.h"
#include "support/ws_acceptor.h"

namespace {
namespace conn_bench {

using namespace kavro;
using Clock = std::chrono::steady_clock;

// 53 bytes long. The servers built here write that length into a single frame byte, which works
// only up to 125, and round_trips compares each payload with this text exactly.
constexpr std::string_view kNotice = R"(["NOTICE","error: binary messages are not supported"])";

// Lifts the soft descriptor limit to the hard one. The round-trip cases keep both ends of every
// connection in this process, so 1000 connections need over 2000 descriptors. Forked children
// inherit the raised limit.
void raise_nofile() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

std::unique_ptr<Runtime> runtime() { return std::move(Runtime::build()).value(); }

// The relay on loopback through the test acceptor.
struct Relay {
  explicit Relay(Runtime& rt)
      : state(
            std::make_shared<RelayState>(test::default_relay_settings(), rt, *scratch.store, test::no_handlers(), 4)) {
    acceptor = std::make_unique<test::WsAcceptor>(rt, [s = state](http::Stream sock, std::string rest) {
      spawn_connection(s, std::move(sock), std::move(rest), "127.0.0.1");
    });
  }
  // The acceptor goes first so that no new connection starts during the wait. Running connections
  // then get up to 30 seconds to finish before the members they work with are destroyed.
  ~Relay() {
    acceptor.reset();
    state->connections.wait_idle(std::chrono::seconds(30));
  }
  // Must stay declared ahead of state: members are built in this order, and state's initializer
  // already uses scratch.store. Destruction runs the other way round, so the store goes last.
  bench::ScratchStore scratch{"conn", uint64_t{1} << 30};
  std::shared_ptr<RelayState> state;
  std::unique_ptr<test::WsAcceptor> acceptor;
};

// The floor: one epoll thread that answers every whole client frame of
// `frame_size` bytes with `reply`, doing nothing else.
class EchoServer {
 public:
  EchoServer(size_t frame_size, std::string reply) : frame_size_(frame_size), reply_(std::move(reply)) {
    // Non-blocking, so that the accept loop in run() ends with an error once the queue is empty
    // instead of hanging there.
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 4096);
    // sin_port was left at zero, so the kernel picked a free port; getsockname reads back which
    // one.
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::pipe(stop_);
    // Started last, because run() uses listen_ and stop_ from its first lines.
    thread_ = std::thread([this] { run(); });
  }
  // The byte in the pipe wakes epoll_wait, which has no timeout of its own. The join comes before
  // the closes so that the loop never works on a closed descriptor.
  ~EchoServer() {
    ::write(stop_[1], "x", 1);
    thread_.join();
    ::close(listen_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  uint16_t port() const { return port_; }

 private:
  void run() {
    int ep = ::epoll_create1(0);
    epoll_event ev{EPOLLIN, {.fd = listen_}};
    ::epoll_ctl(ep, EPOLL_CTL_ADD, listen_, &ev);
    ev.data.fd = stop_[0];
    ::epoll_ctl(ep, EPOLL_CTL_ADD, stop_[0], &ev);
    std::vector<size_t> owed(1 << 16, 0);  // bytes of a partial frame, by fd
    epoll_event events[256];
    for (;;) {
      int n = ::epoll_wait(ep, events, 256, -1);
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == stop_[0]) {
          ::close(ep);
          return;
        }
        if (fd == listen_) {
          int c;
          while ((c = ::accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK)) >= 0) {
            epoll_event cev{EPOLLIN, {.fd = c}};
            ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
            // The kernel reuses descriptor numbers, so a count left by an earlier connection must
            // not carry over to this one.
            owed[static_cast<size_t>(c)] = 0;
          }
          continue;
        }
        char buf[4096];
        ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got <= 0) {
          ::close(fd);
          continue;
        }
        size_t& have = owed[static_cast<size_t>(fd)];
        // Frames are only counted, never parsed. With 10-byte frames, 25 bytes received give two
        // replies and leave 5 owed; the next 5 bytes complete the third.
        have += static_cast<size_t>(got);
        std::string out;
        while (have >= frame_size_) {
          have -= frame_size_;
          out += reply_;
        }
        // All replies due after one read leave in one send. MSG_NOSIGNAL keeps a peer that has
        // gone from ending the process with SIGPIPE.
        if (!out.empty()) (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      }
    }
  }

  size_t frame_size_;
  std::string reply_;
  int listen_ = -1;
  int stop_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;
};

// Rounds of one message per connection: all send, then all read; the
// latency of each is from its round's start to its reply. Bounded to about
// 20000 round trips.
void round_trips(benchmark::State& state, std::vector<std::unique_ptr<test::RawWsClient>>& clients) {
  const std::string frame = test::client_frame(0x82, "ping");
  // One client gives 20000 rounds, 100 give 200, and 1000 give 20, which is also the lower bound.
  // The list of clients must not be empty, as its size is the divisor.
  const size_t rounds = std::max<size_t>(20, 20000 / clients.size());
  std::vector<double> us;
  us.reserve(rounds * clients.size());
  for (auto _ : state) {
    for (size_t r = 0; r < rounds; ++r) {
      // Taken once for the whole round, so a later client's figure also holds the sends to all the
      // others and the reads ahead of its own.
      const auto t0 = Clock::now();
      for (auto& c : clients) c->send_raw(frame);
      for (auto& c : clients) {
        auto f = c->read_frame();
        if (!f || f->payload != kNotice) {
          state.SkipWithError("no NOTICE came back");
          return;
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    }
  }
  std::sort(us.begin(), us.end());
  // Indexes into the sorted samples: with 20000 of them, p50 is element 10000 and p99 is element
  // 19800.
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
  state.counters["round_trips"] = static_cast<double>(us.size());
}

void BM_BinaryToNoticeRoundTrip(benchmark::State& state) {
  raise_nofile();
  auto rt = runtime();
  {
    Relay relay(*rt);
    // Declared after relay and so destroyed before it: the clients hang up first, and the relay's
    // destructor then has connections that can finish.
    std::vector<std::unique_ptr<test::RawWsClient>> clients;
    for (int64_t i = 0; i < state.range(0); ++i) {
      clients.push_back(test::RawWsClient::connect(relay.acceptor->port()));
      if (!clients.back()) {
        state.SkipWithError("connect failed");
        return;
      }
    }
    round_trips(state, clients);
  }
}
BENCHMARK(BM_BinaryToNoticeRoundTrip)->Arg(1)->Arg(100)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_BareEpollEchoFloor(benchmark::State& state) {
  raise_nofile();
  std::string reply;
  // A final text frame as a server sends it: 0x81, then the length in one byte, then the unmasked
  // payload.
  reply.push_back(static_cast<char>(0x81));
  reply.push_back(static_cast<char>(kNotice.size()));
  reply += kNotice;
  // The size must be that of the very frame round_trips sends, since the server tells messages
  // apart by byte count alone.
  EchoServer echo(test::client_frame(0x82, "ping").size(), reply);
  std::vector<std::unique_ptr<test::RawWsClient>> clients;
  // This server knows no HTTP upgrade; handshake bytes would be counted as frames and throw off
  // the replies.
  for (int64_t i = 0; i < state.range(0); ++i) clients.push_back(test::RawWsClient::connect_plain(echo.port()));
  round_trips(state, clients);
}
BENCHMARK(BM_BareEpollEchoFloor)->Arg(1)->Arg(100)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- memory per idle connection ----

constexpr int kIdleConnections = 10000;
constexpr const char* kSources[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"};

// The clients, in a child forked before any thread exists: upgrade, one
// binary message and its NOTICE each, then idle until told to go.
pid_t start_clients(int port_pipe, int ready_pipe, int go_pipe) {
  // The parent returns at once with the child's pid. The child never returns: each of its paths
  // ends in _exit, which skips the exit handlers and the stdio buffers copied from the parent.
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  uint16_t port = 0;
  // Blocks until the server is up, since its port isn't known yet at the time of the fork.
  if (::read(port_pipe, &port, sizeof port) != sizeof port) _exit(2);
  std::vector<std::unique_ptr<test::RawWsClient>> clients;
  clients.reserve(kIdleConnections);
  for (int i = 0; i < kIdleConnections; ++i) {
    auto c = test::RawWsClient::connect(port, {}, 0, kSources[i % 4]);
    if (!c || !c->send_binary("hello") || c->read_text() != std::string(kNotice)) _exit(3);
    clients.push_back(std::move(c));
  }
  // Sent only after all 10000 connections have had their NOTICE. The read that follows keeps the
  // sockets open while the other side measures.
  char x = 'r';
  (void)::write(ready_pipe, &x, 1);
  (void)::read(go_pipe, &x, 1);
  _exit(0);
}

// Measures in a process of its own (forked, with its clients forked from it),
// so that no run reuses memory another one freed.
template <typename Serve>
void idle_memory(benchmark::State& state, Serve serve) {
  raise_nofile();
  int result_pipe[2];
  if (::pipe(result_pipe) != 0) {
    state.SkipWithError("pipe");
    return;
  }
  for (auto _ : state) {
    pid_t measurer = ::fork();
    if (measurer == 0) {
      int port_pipe[2], ready_pipe[2], go_pipe[2];
      if (::pipe(port_pipe) != 0 || ::pipe(ready_pipe) != 0 || ::pipe(go_pipe) != 0) _exit(2);
      // Forked ahead of runtime(), as a fork copies only the calling thread. Being a separate
      // process also keeps the clients' memory out of resident_bytes() here.
      pid_t clients = start_clients(port_pipe[0], ready_pipe[1], go_pipe[0]);
      double per_connection = -1;
      {
        auto rt = runtime();
        // serve brings up its server and calls back with the port and a function that returns once
        // the server has handled every connection. The server must stay up until this callback
        // returns.
        serve(*rt, [&](uint16_t port, auto&& settled) {
          // Read with the server running but no client connected, so its fixed cost drops out of
          // the difference.
          const size_t before = bench::resident_bytes();
          (void)::write(port_pipe[1], &port, sizeof port);
          char x;
          pollfd p{ready_pipe[0], POLLIN, 0};
          // Waits at most five minutes. On a timeout per_connection stays -1, which the parent
          // reports as an error. The go byte is written either way, or the clients would never
          // exit and waitpid would not return.
          if (::poll(&p, 1, 300000) == 1 && ::read(ready_pipe[0], &x, 1) == 1) {
            settled();
            const size_t after = bench::resident_bytes();
            // The min stops the unsigned subtraction from wrapping: if memory shrank, the result
            // is 0. Growth of 163840000 bytes comes to 16384 per connection.
            per_connection = static_cast<double>(after - std::min(after, before)) / kIdleConnections;
          }
          (void)::write(go_pipe[1], "g", 1);
        });
      }
      int status = 0;
      ::waitpid(clients, &status, 0);
      (void)::write(result_pipe[1], &per_connection, sizeof per_connection);
      // Leaves here so that the forked copy doesn't go on running the benchmark program beside its
      // parent.
      _exit(0);
    }
    double per_connection = -1;
    if (::read(result_pipe[0], &per_connection, sizeof per_connection) != sizeof per_connection ||
        per_connection < 0) {
      state.SkipWithError("the clients did not come up");
    }
    int status = 0;
    ::waitpid(measurer, &status, 0);
    state.counters["bytes_per_connection"] = per_connection;
    // Reported next to the measured figure for comparison; exceeding it fails nothing.
    state.counters["target_bytes"] = 16384;
  }
  ::close(result_pipe[0]);
  ::close(result_pipe[1]);
}

void BM_RelayMemoryPerIdleConnection(benchmark::State& state) {
  idle_memory(state, [](Runtime& rt, auto measure) {
    Relay relay(rt);
    // Taken before any client is told the port, so the wait below counts only the connections of
    // this run.
    const int64_t base = relay_counters().connections.load();
    measure(relay.acceptor->port(), [&] {
      while (relay_counters().connections.load() < base + kIdleConnections) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // Half a second for work still under way after the last connection was counted, before
      // memory is read.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    });
  });
}
BENCHMARK(BM_RelayMemoryPerIdleConnection)->Iterations(1)->Unit(benchmark::kMillisecond);

// The floor: the acceptor holds each upgraded socket and answers its one
// message, nothing more.
void BM_HeldSocketFloorPerIdleConnection(benchmark::State& state) {
  idle_memory(state, [](Runtime& rt, auto measure) {
    std::mutex mu;
    std::vector<std::unique_ptr<http::Stream>> held;
    std::atomic<int> answered{0};
    const std::string frame = [] {
      std::string f;
      f.push_back(static_cast<char>(0x81));
      f.push_back(static_cast<char>(kNotice.size()));
      f += kNotice;
      return f;
    }();
    {
      // The callback holds mu, held, answered and frame by reference, so the acceptor lives in an
      // inner block and ends before them.
      test::WsAcceptor acceptor(rt, [&](http::Stream sock, std::string) {
        auto s = std::make_unique<http::Stream>(std::move(sock));
        // Its one message (11 bytes), answered with the NOTICE.
        char buf[64];
        boost::system::error_code ec;
        // Back to blocking mode, so that the plain read and write below wait for the peer.
        s->non_blocking(false, ec);
        // Two header bytes, four of mask and the five of "hello" make 11. A read may bring fewer,
        // hence the loop.
        size_t got = 0;
        while (got < 11 && !ec) got += s->read_some(asio::buffer(buf + got, sizeof buf - got), ec);
        asio::write(*s, asio::buffer(frame), ec);
        ++answered;
        std::lock_guard lock(mu);
        held.push_back(std::move(s));
      });
      measure(acceptor.port(), [&] {
        while (answered.load() < kIdleConnections) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // answered goes up before the socket is put into held, so the last callbacks may still be
        // finishing when the count is reached.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      });
    }
    std::lock_guard lock(mu);
    held.clear();
  });
}
BENCHMARK(BM_HeldSocketFloorPerIdleConnection)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace conn_bench
}  // namespace
