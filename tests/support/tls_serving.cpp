/*
 * Gives a test what it needs to act as a server on loopback: a throwaway certificate, a bound
 * socket and coroutines that take and answer connections. bind_loopback blocks its caller until
 * the socket is bound, while serve_connections runs on as a coroutine and spawns one task for each
 * accepted connection. answer_once handles a single connection from its request head to the close.
 */
#include "support/tls_serving.h"

#include <cstdlib>

#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "support/file_bytes.h"

namespace kavro::test {

std::optional<CertificateFiles> make_p256_certificate(const std::string& dir, const std::string& cn) {
  CertificateFiles files{dir + "/" + cn + ".crt", dir + "/" + cn + ".key"};
  // With -nodes the key is written without a passphrase, so nothing prompts for one. The tool's
  // messages are dropped, which leaves the exit status as the only sign of failure.
  const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout '" +
                              files.key + "' -out '" + files.cert + "' -days 2 -subj '/CN=" + cn + "' 2>/dev/null";
  if (std::system(command.c_str()) != 0) return std::nullopt;
  return files;
}

std::string certificate_bundle(const CertificateFiles& files) { return read_bytes(files.cert) + read_bytes(files.key); }

std::optional<asio::ip::tcp::acceptor> bind_loopback(Runtime& rt) {
  std::optional<asio::ip::tcp::acceptor> bound;
  // The coroutine writes to a local by reference, which holds because get() below waits for its
  // end. That wait would block a runtime thread, so call this from outside the runtime.
  auto bind = [&]() -> Awaitable<int> {
    auto r = co_await http::bind_listener(rt, "127.0.0.1:0");
    if (r) bound.emplace(std::move(r).value());
    co_return 0;
  };
  asio::co_spawn(io_context(rt), bind, asio::use_future).get();
  return bound;
}

Awaitable<void> answer_once(http::Stream s, std::string body) {
  std::string got;
  char buf[4096];
  // The whole text is searched after each read, so a blank line split between two reads is still
  // found. Any bytes after the head are ignored.
  while (got.find("\r\n\r\n") == std::string::npos) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    got.append(buf, n);
  }
  const std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  // as_tuple hands a write error back as a value instead of throwing, so the close below is
  // reached either way.
  co_await asio::async_write(s, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  s.close(ignored);
}

Awaitable<int> serve_connections(
    Runtime* rt, http::Listener* listener,
    std::function<Awaitable<void>(http::Stream, std::optional<asio::ip::tcp::endpoint>)> serve) {
  // The runtime and listener are borrowed pointers and must outlive this loop, which uses them
  // again for every connection.
  for (;;) {
    auto accepted = co_await listener->accept();
    if (!accepted) co_return 0;
    auto socket = std::move(accepted->socket);
    asio::co_spawn(io_context(*rt), serve(std::move(socket), accepted->peer), asio::detached);
  }
}

}  // namespace kavro::test
