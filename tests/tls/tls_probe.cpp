// Serves TLS with the certificate and key of two PEM files and every
// descriptor taken until SIGUSR1 frees them, for the accept-error test:
//   tls_probe CERT.pem KEY.pem -> "port PORT", then answers "hello" to each
//                                 request head over TLS
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/use_future.hpp>

#include "http/http.h"
#include "log/log.h"
#include "runtime/asio.h"
#include "support/tls_serving.h"
#include "tls/listener.h"

int main(int argc, char** argv) {
  using namespace kavro;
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
  auto loaded = tls::parse_certificate_bundle(test::certificate_bundle({argv[1], argv[2]}));
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().one_line().c_str());
    return 2;
  }
  auto state = std::make_shared<tls::State>();
  state->certificate.store(loaded->certified_key);
  auto rt = Runtime::build();
  if (!rt) return 2;
  auto bound = test::bind_loopback(**rt);
  if (!bound) return 2;
  const uint16_t port = bound->local_endpoint().port();
  auto started = tls::start_tls_listener_with(**rt, std::move(*bound), state, tls::TlsListenerLimits{});
  if (!started) return 2;
  auto listener = std::move(started).value();
  auto served = asio::co_spawn(
      io_context(**rt),
      test::serve_connections(rt->get(), listener.get(),
                              [](http::Stream s, std::optional<asio::ip::tcp::endpoint>) {
                                return test::answer_once(std::move(s), "hello");
                              }),
      asio::use_future);
  std::vector<int> taken;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
  log::write_stdout("port " + std::to_string(port) + "\n");
  int sig = 0;
  sigwait(&usr1, &sig);
  for (int fd : taken) ::close(fd);
  served.wait();  // until the test kills the probe
  return 0;
}
