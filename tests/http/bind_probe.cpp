// Binds one address with bind_listener as whatever user runs it and prints
// the outcome, for the tests that need another user (the privilege hint):
//   bind_probe bind ADDRESS   -> "ok PORT" (exit 0) or the error's one line (exit 1)
// and serves without descriptors to spare, for the accept errors:
//   bind_probe emfile         -> "port PORT", then serves "/" with every
//                                descriptor taken until SIGUSR1 frees them
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <thread>
#include <vector>
#include <optional>
#include <string>

#include <boost/asio/use_future.hpp>

#include "http/http.h"
#include "log/log.h"
#include "runtime/asio.h"

namespace {

using namespace kavro;

int serve_without_descriptors() {
  // SIGUSR1 is taken by a thread of its own: blocked before any other thread starts.
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
  if (!log::setup("kavro_relay=debug", false)) return 2;
  auto rt = Runtime::build();
  if (!rt) return 2;
  std::optional<asio::ip::tcp::acceptor> listener;
  auto bind = [&]() -> Awaitable<int> {
    auto bound = co_await http::bind_listener(**rt, "127.0.0.1:0");
    if (bound) listener.emplace(std::move(bound).value());
    co_return 0;
  };
  asio::co_spawn(io_context(**rt), bind, asio::use_future).get();
  if (!listener) return 2;
  auto router = std::make_shared<http::Router>();
  router->route("/", "GET", [](http::Request) -> Awaitable<http::Response> {
    http::Response r;
    r.body = "served";
    co_return r;
  });
  auto served = asio::co_spawn(io_context(**rt), http::serve(*listener, router, {}), asio::use_future);
  std::vector<int> taken;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
  log::write_stdout("port " + std::to_string(listener->local_endpoint().port()) + "\n");
  int sig = 0;
  sigwait(&usr1, &sig);
  for (int fd : taken) ::close(fd);
  served.wait();  // until the test kills the probe
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kavro;
  if (argc == 2 && std::string(argv[1]) == "emfile") return serve_without_descriptors();
  if (argc != 3 || std::string(argv[1]) != "bind") {
    std::fprintf(stderr, "usage: bind_probe bind ADDRESS | bind_probe emfile\n");
    return 2;
  }
  auto rt = Runtime::build();
  if (!rt) return 2;
  std::string address = argv[2];
  std::string line;
  int status = 1;
  auto run = [&]() -> Awaitable<int> {
    auto bound = co_await http::bind_listener(**rt, address);
    if (bound) {
      line = "ok " + std::to_string(bound->local_endpoint().port());
      status = 0;
    } else {
      line = bound.error().one_line();
    }
    co_return 0;
  };
  asio::co_spawn(io_context(**rt), run, asio::use_future).get();
  std::printf("%s\n", line.c_str());
  return status;
}
