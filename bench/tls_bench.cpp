// TLS handshakes per second: full (`openssl s_time -new`) and resumed
// (`-reuse`), TLS 1.3, each fetching a 5-byte page, against the relay's TLS
// listener (in this process, answering every request with the page) and
// against `openssl s_server -WWW` with the same P-256 certificate (the
// floor: OpenSSL alone), printed side by side.
//
//   kavro-tls-bench [--seconds N]   (default 5 per figure)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/use_future.hpp>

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

// "N connections in T real seconds" as connections per second.
std::optional<double> per_second(const std::string& s_time_out) {
  std::smatch m;
  static const std::regex line(R"((\d+) connections in (\d+) real seconds)");
  if (!std::regex_search(s_time_out, m, line)) return std::nullopt;
  const double n = std::stod(m[1]), t = std::stod(m[2]);
  return t > 0 ? std::optional<double>(n / t) : std::nullopt;
}

std::optional<double> s_time(uint16_t port, const char* mode, int seconds) {
  return per_second(capture("openssl s_time -connect 127.0.0.1:" + std::to_string(port) + " " + mode +
                            " -tls1_3 -www /page -time " + std::to_string(seconds) + " 2>/dev/null"));
}

std::string figure(const std::optional<double>& v) {
  if (!v) return "failed";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f", *v);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 5;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--seconds") seconds = std::max(1, std::atoi(argv[++i]));
  const fs::path dir = fs::temp_directory_path() / ("kavro-tls-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto files = test::make_p256_certificate(dir.string(), "localhost");
  if (!files) {
    std::fprintf(stderr, "couldn't make a certificate with openssl\n");
    return 1;
  }
  const std::string& cert = files->cert;
  const std::string& key = files->key;
  std::ofstream(dir / "page") << "hello";

  auto loaded = tls::parse_certificate_bundle(test::certificate_bundle(*files));
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().one_line().c_str());
    return 1;
  }
  auto state = std::make_shared<tls::State>();
  state->certificate.store(loaded->certified_key);
  auto rt = Runtime::build();
  if (!rt) return 1;
  auto bound = test::bind_loopback(**rt);
  if (!bound) return 1;
  const uint16_t ours = bound->local_endpoint().port();
  std::unique_ptr<http::Listener> listener;
  auto start = [&]() -> Awaitable<int> {
    auto started = co_await tls::start_tls_listener(**rt, std::move(*bound), state);
    if (started) listener = std::move(started).value();
    co_return 0;
  };
  asio::co_spawn(io_context(**rt), start, asio::use_future).get();
  if (!listener) return 1;
  auto served = asio::co_spawn(io_context(**rt),
                               test::serve_connections(rt->get(), listener.get(),
                                                       [](http::Stream s, std::optional<asio::ip::tcp::endpoint>) {
                                                         return test::answer_once(std::move(s), "hello");
                                                       }),
                               asio::use_future);

  std::fprintf(stderr, "timing the relay's listener on port %u...\n", ours);
  const auto ours_new = s_time(ours, "-new", seconds);
  const auto ours_reuse = s_time(ours, "-reuse", seconds);

  // The floor: s_server with the same certificate, in the scratch directory.
  const uint16_t floor_port = static_cast<uint16_t>(ours + 1 == 0 ? ours - 1 : ours + 1);
  const pid_t server = ::fork();
  if (server == 0) {
    if (::chdir(dir.c_str()) != 0) _exit(127);
    ::execlp("openssl", "openssl", "s_server", "-quiet", "-accept", std::to_string(floor_port).c_str(), "-cert",
             cert.c_str(), "-key", key.c_str(), "-WWW", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::fprintf(stderr, "timing openssl s_server on port %u...\n", floor_port);
  const auto floor_new = s_time(floor_port, "-new", seconds);
  const auto floor_reuse = s_time(floor_port, "-reuse", seconds);
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);

  std::printf("%-24s %16s %24s\n", "TLS 1.3, P-256", "kavro listener", "openssl s_server (floor)");
  std::printf("%-24s %16s %24s\n", "full handshakes/s", figure(ours_new).c_str(), figure(floor_new).c_str());
  std::printf("%-24s %16s %24s\n", "resumed handshakes/s", figure(ours_reuse).c_str(), figure(floor_reuse).c_str());

  listener->close();
  served.wait();
  listener.reset();
  (*rt)->shutdown();
  fs::remove_all(dir);
  return ours_new && ours_reuse ? 0 : 1;
}
