// Serves TLS with the certificate and key of two PEM files and every
// descriptor taken until SIGUSR1 frees them, for the accept-error test:
//   tls_probe CERT.pem KEY.pem -> "port PORT", then answers "hello" to each
//                                 request head over TLS
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "http/http.h"
#include "log/log.h"
#include "runtime/asio.h"
#include "tls/listener.h"

namespace {

using namespace kavro;

// A file that can't be opened gives an empty string, so the failure surfaces later, when the
// bundle is parsed.
std::string slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Awaitable<void> answer_hello(http::Stream s) {
  std::string got;
  char buf[4096];
  // The blank line that ends a request head may be split across reads, so the search covers
  // everything received so far.
  while (got.find("\r\n\r\n") == std::string::npos) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    got.append(buf, n);
  }
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  s.close(ignored);
}

Awaitable<int> serve_loop(Runtime* rt, http::Listener* listener) {
  for (;;) {
    auto accepted = co_await listener->accept();
    // A failed accept ends the loop, and with it the future that main waits on.
    if (!accepted) co_return 0;
    auto socket = std::move(accepted->socket);
    // Detached, so a slow client doesn't hold up the next accept.
    asio::co_spawn(io_context(*rt), answer_hello(std::move(socket)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tls_probe CERT.pem KEY.pem\n");
    return 2;
  }
  // SIGUSR1 is taken by this thread: blocked before any other thread starts.
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
  if (!log::setup("kavro_relay=debug", false)) return 2;
  // Certificate first, then key, joined into the single bundle text that the parser takes.
  auto loaded = tls::parse_certificate_bundle(slurp(argv[1]) + slurp(argv[2]));
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().one_line().c_str());
    return 2;
  }
  auto state = std::make_shared<tls::State>();
  state->certificate.store(loaded->certified_key);
  auto rt = Runtime::build();
  if (!rt) return 2;
  std::unique_ptr<http::Listener> listener;
  uint16_t port = 0;
  // Both failures return normally and show only as a listener left null, which main checks.
  // Capturing by reference works because main blocks on the future until this has finished.
  auto start = [&]() -> Awaitable<int> {
    // Port 0 lets the system choose a free port, which is read back below.
    auto bound = co_await http::bind_listener(**rt, "127.0.0.1:0");
    if (!bound) co_return 0;
    port = bound->local_endpoint().port();
    auto started = co_await tls::start_tls_listener(**rt, std::move(bound).value(), state);
    if (started) listener = std::move(started).value();
    co_return 0;
  };
  asio::co_spawn(io_context(**rt), start, asio::use_future).get();
  if (!listener) return 2;
  auto served = asio::co_spawn(io_context(**rt), serve_loop(rt->get(), listener.get()), asio::use_future);
  std::vector<int> taken;
  // Opens until the process has no descriptor left. This has to come after the listener is
  // running, because binding needs descriptors itself.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
  // Printed only once the descriptors are gone, so a test that waits for this line knows its
  // connection meets the shortage.
  log::write_stdout("port " + std::to_string(port) + "\n");
  int sig = 0;
  // Works because the signal was blocked earlier: it stays pending even if sent before this call.
  sigwait(&usr1, &sig);
  for (int fd : taken) ::close(fd);
  served.wait();  // until the test kills the probe
  return 0;
}
