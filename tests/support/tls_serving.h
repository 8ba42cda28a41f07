// Serving TLS on loopback for the tests, the probe and the benchmark: a
// certificate made by the openssl tool, a bound loopback listener, and a
// stand-in server that answers each request head with a fixed body.
#pragma once

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "http/http.h"
#include "runtime/asio.h"
#include "support/process.h"

namespace kavro::test {

// A tool (curl, openssl) run from the test's PATH, the only variable it gets.
inline Command on_path(std::vector<std::string> argv) {
  Command c;
  c.argv = std::move(argv);
  c.argv.insert(c.argv.begin(), "/usr/bin/env");
  const char* path = std::getenv("PATH");
  c.env["PATH"] = path != nullptr ? path : "/usr/bin:/bin";
  return c;
}

struct CertificateFiles {
  std::string cert;  // PEM
  std::string key;   // PEM
};

// A self-signed P-256 certificate for CN=`cn`, made in `dir` by
// `openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256`; none when
// openssl fails or is missing.
std::optional<CertificateFiles> make_p256_certificate(const std::string& dir, const std::string& cn);

// Certificate and key as one text, as the relay reads a bundle.
std::string certificate_bundle(const CertificateFiles& files);

// Bound to a free port of 127.0.0.1.
std::optional<asio::ip::tcp::acceptor> bind_loopback(Runtime& rt);

// Reads one request head, answers it with status 200 and `body`, and closes.
Awaitable<void> answer_once(http::Stream s, std::string body);

// Takes the listener's connections until it fails (is closed), giving each
// to `serve` as a task of its own.
Awaitable<int> serve_connections(Runtime* rt, http::Listener* listener,
                                 std::function<Awaitable<void>(http::Stream, std::optional<asio::ip::tcp::endpoint>)> serve);

}  // namespace kavro::test
