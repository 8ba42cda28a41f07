// The TLS listener on a real socket: openssl s_client and an in-process
// OpenSSL client drive handshakes, ALPN choices, alerts, the hand-off queue
// and the copies between the TLS stream and the server's end.
#include "tls/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "base/cancel.h"
#include "relay/ws/upgrade.h"
#include "runtime/asio.h"
#include "support/block_on.h"
#include "support/free_port.h"
#include "support/process.h"
#include "support/tls_serving.h"
#include "support/paths.h"
#include "support/sanitizers.h"

namespace kavro::tls {
namespace {

using test::block_on;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// A P-256 certificate for `cn` made by the openssl tool, as the relay loads one.
std::shared_ptr<const CertifiedKey> make_certificate(const test::TempDir& dir, const std::string& cn) {
  auto files = test::make_p256_certificate(dir.path(), cn);
  EXPECT_TRUE(files) << "openssl req failed";
  if (!files) return nullptr;
  auto loaded = parse_certificate_bundle(test::certificate_bundle(*files));
  EXPECT_TRUE(loaded.ok()) << (loaded.ok() ? "" : loaded.error().one_line());
  return loaded.ok() ? loaded->certified_key : nullptr;
}

int connect_tcp(uint16_t port) {
  const int fd = test::connect_loopback(port);
  if (fd < 0) return -1;
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

// Whether bytes (or the end) arrive on `fd` within `wait`.
bool readable_within(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) == 1;
}

// A blocking OpenSSL client, with what it saw of the server.
struct TlsClient {
  enum class Read { Data, CloseNotify, Eof, Nothing };

  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  bool handshake_ok = false;
  int alert = -1;  // the description of the alert received, if any

  ~TlsClient() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    if (fd >= 0) ::close(fd);
  }

  std::string peer_common_name() const {
    X509* cert = SSL_get1_peer_certificate(ssl);
    if (cert == nullptr) return "";
    char buf[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
    X509_free(cert);
    return buf;
  }
  std::string alpn() const {
    const unsigned char* p = nullptr;
    unsigned int n = 0;
    SSL_get0_alpn_selected(ssl, &p, &n);
    return std::string(reinterpret_cast<const char*>(p), n);
  }
  bool write(const std::string& bytes) { return SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) > 0; }
  // One read, giving up after the socket's 5 s timeout.
  Read read(std::string& out) {
    char buf[16384];
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, n);
      return Read::Data;
    }
    const int err = SSL_get_error(ssl, n);
    ERR_clear_error();
    if (err == SSL_ERROR_ZERO_RETURN) return Read::CloseNotify;
    if (err == SSL_ERROR_SSL) return Read::Eof;  // the TCP end without close_notify
    return errno == EAGAIN || errno == EWOULDBLOCK ? Read::Nothing : Read::Eof;
  }
  // Reads until the stream ends; how it ended.
  Read read_to_end(std::string& out) {
    for (;;) {
      Read r = read(out);
      if (r != Read::Data) return r;
    }
  }
};

struct ClientOptions {
  std::vector<std::string> alpn = {"http/1.1"};
  int max_version = 0;  // 0: TLS 1.3
};

std::unique_ptr<TlsClient> tls_connect(uint16_t port, const ClientOptions& options = {}) {
  auto c = std::make_unique<TlsClient>();
  c->fd = connect_tcp(port);
  if (c->fd < 0) return c;
  c->ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(c->ctx, SSL_VERIFY_NONE, nullptr);
  if (options.max_version) SSL_CTX_set_max_proto_version(c->ctx, options.max_version);
  SSL_CTX_set_info_callback(c->ctx, [](const SSL* ssl, int where, int ret) {
    if (where & SSL_CB_READ_ALERT) static_cast<TlsClient*>(SSL_get_app_data(ssl))->alert = ret & 0xff;
  });
  c->ssl = SSL_new(c->ctx);
  SSL_set_app_data(c->ssl, c.get());
  std::string wire;
  for (const auto& p : options.alpn) wire += static_cast<char>(p.size()) + p;
  if (!wire.empty())
    SSL_set_alpn_protos(c->ssl, reinterpret_cast<const unsigned char*>(wire.data()), static_cast<unsigned>(wire.size()));
  SSL_set_fd(c->ssl, c->fd);
  c->handshake_ok = SSL_connect(c->ssl) == 1;
  ERR_clear_error();
  return c;
}

// The server side of the tests: what it does with the connections it takes.
enum class Serving { Answer, Echo, GreetThenListen };

// What a GreetThenListen server read, complete once it read to the end.
struct Heard {
  std::mutex mu;
  std::string bytes;
  bool ended = false;
};

// Sends back all it reads; at the end of what it reads, ends what it sends.
Awaitable<void> echo(http::Stream s) {
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (n > 0) {
      auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
    if (ec) break;
  }
  boost::system::error_code ignored;
  s.shutdown(asio::socket_base::shutdown_send, ignored);
  // Held open until the client's side is gone too.
  co_await s.async_wait(asio::socket_base::wait_error, asio::as_tuple(asio::use_awaitable));
}

// Sends "hi" and ends what it sends at once, then reads to the end.
Awaitable<void> greet_then_listen(http::Stream s, std::shared_ptr<Heard> heard) {
  const std::string hi = "hi";
  co_await asio::async_write(s, asio::buffer(hi), asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  s.shutdown(asio::socket_base::shutdown_send, ignored);
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(heard->mu);
    heard->bytes.append(buf, n);
    if (ec) {
      heard->ended = true;
      co_return;
    }
  }
}

Awaitable<int> serve_loop(Runtime* rt, TlsListener* listener, Serving serving, std::shared_ptr<Heard> heard) {
  return test::serve_connections(
      rt, listener, [serving, heard](http::Stream socket, std::optional<asio::ip::tcp::endpoint> peer) {
        EXPECT_TRUE(peer.has_value()) << "the TCP peer goes with the connection";
        return serving == Serving::Answer ? test::answer_once(std::move(socket), "hello")
               : serving == Serving::Echo ? echo(std::move(socket))
                                          : greet_then_listen(std::move(socket), heard);
      });
}

// A frame of up to 125 bytes of text, masked as a client's must be.
std::string text_frame(const std::string& text, bool masked) {
  std::string f{static_cast<char>(0x81), static_cast<char>((masked ? 0x80 : 0) | text.size())};
  if (!masked) return f + text;
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  f.append(mask, 4);
  for (size_t i = 0; i < text.size(); ++i) f += static_cast<char>(text[i] ^ mask[i % 4]);
  return f;
}

// The text of one whole small frame at the start of `bytes`, which it takes;
// none while the frame is incomplete.
std::optional<std::string> take_frame(std::string& bytes) {
  if (bytes.size() < 2) return std::nullopt;
  const bool masked = bytes[1] & 0x80;
  const size_t len = bytes[1] & 0x7f, head = 2 + (masked ? 4 : 0);
  if (bytes.size() < head + len) return std::nullopt;
  std::string text = bytes.substr(head, len);
  if (masked)
    for (size_t i = 0; i < len; ++i) text[i] ^= bytes[2 + i % 4];
  bytes.erase(0, head + len);
  return text;
}

Awaitable<void> websocket_echo(http::Stream s, std::string already_read) {
  const std::string hello = text_frame("from the server", false);
  co_await asio::async_write(s, asio::buffer(hello), asio::as_tuple(asio::use_awaitable));
  std::string bytes = std::move(already_read);
  char buf[4096];
  std::optional<std::string> text;
  while (!(text = take_frame(bytes))) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    bytes.append(buf, n);
  }
  const std::string echo = text_frame("echo: " + *text, false);
  co_await asio::async_write(s, asio::buffer(echo), asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  s.close(ignored);
}

class TlsListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v openssl >/dev/null 2>&1") != 0) {
      if (in_ci()) FAIL() << "openssl is missing";
      GTEST_SKIP() << "openssl is missing";
    }
    auto rt = Runtime::build();
    ASSERT_TRUE(rt.ok());
    rt_ = std::move(rt).value();
    state_ = std::make_shared<State>();
    served_ = make_certificate(dir_, "served");
    ASSERT_NE(served_, nullptr);
    state_->certificate.store(served_);
  }

  void TearDown() override {
    stop_.cancel();
    if (routed_.valid()) {
      EXPECT_TRUE(routed_.get().ok());
    }
    if (listener_) listener_->close();
    if (serving_.valid()) serving_.wait();
    listener_.reset();
    if (rt_) rt_->shutdown();
  }

  void start(TlsListenerLimits limits = {}) {
    auto bound = test::bind_loopback(*rt_);
    ASSERT_TRUE(bound);
    auto started = start_tls_listener_with(*rt_, std::move(*bound), state_, limits);
    ASSERT_TRUE(started.ok());
    listener_ = std::move(started).value();
    port_ = listener_->local_addr().port();
  }

  void serve(Serving serving) {
    serving_ =
        asio::co_spawn(io_context(*rt_), serve_loop(rt_.get(), listener_.get(), serving, heard_), asio::use_future);
  }

  // The relay's HTTP server over the listener, with `router`.
  void serve_router(std::shared_ptr<const http::Router> router) {
    http::ServeOptions options;
    options.graceful = stop_;
    routed_ = asio::co_spawn(io_context(*rt_), http::serve(*listener_, std::move(router), std::move(options)),
                             asio::use_future);
  }

  test::Outcome s_client(std::vector<std::string> extra, std::string input = "") {
    std::vector<std::string> argv = {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port_),
                                     "-servername", "relay.example", "-ign_eof"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto command = test::on_path(std::move(argv));
    command.stdin_text = std::move(input);
    return test::run(command);
  }

  test::TempDir dir_;
  std::unique_ptr<Runtime> rt_;
  std::shared_ptr<State> state_;
  std::shared_ptr<const CertifiedKey> served_;
  std::unique_ptr<TlsListener> listener_;
  std::future<int> serving_;
  CancelToken stop_;
  std::future<Status> routed_;
  std::shared_ptr<Heard> heard_ = std::make_shared<Heard>();
  uint16_t port_ = 0;
};

const std::string kGet = "GET / HTTP/1.1\r\nHost: relay.example\r\nConnection: close\r\n\r\n";

// A router whose "/" says hello to the peer the TLS connection came from and
// takes WebSocket upgrades: the server says "from the server" in a text
// frame, then answers the client's first frame with "echo: " and its text.
std::shared_ptr<const http::Router> hello_router() {
  auto router = std::make_shared<http::Router>();
  router->route("/", "GET", [](http::Request request) -> Awaitable<http::Response> {
    if (auto upgrade = ws_upgrade(request)) {
      co_return switching_protocols(*upgrade, [](http::TakenOver taken) {
        auto ex = taken.socket.get_executor();
        asio::co_spawn(ex, websocket_echo(std::move(taken.socket), std::move(taken.already_read)), asio::detached);
      });
    }
    http::Response r;
    r.body = "hello " + (request.peer ? request.peer->address().to_string() : std::string("nobody"));
    co_return r;
  });
  return router;
}

TEST_F(TlsListenerTest, ServesHttpToClientsOfferingHttpOrNoAlpn) {
  start();
  serve_router(hello_router());
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-alpn", "http/1.1"}, "ALPN protocol: http/1.1"},
      {{"-alpn", "h2,http/1.1"}, "ALPN protocol: http/1.1"},
      {{"-alpn", "http/1.1", "-tls1_2"}, "ALPN protocol: http/1.1"},
      {{}, "No ALPN negotiated"},
  };
  for (const auto& [args, alpn] : cases) {
    auto run = s_client(args, kGet);
    SCOPED_TRACE(testing::PrintToString(args));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find(alpn), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("subject=CN = served"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\r\n\r\nhello 127.0.0.1"), std::string::npos) << run.out;
    // The server's close arrives as close_notify.
    EXPECT_NE(run.out.find("closed\n"), std::string::npos) << run.out << run.err;
  }
  // curl, offering h2 beside http/1.1, is served HTTP/1.1, twice on its connection.
  if (std::system("command -v curl >/dev/null 2>&1") == 0) {
    const std::string url = "https://127.0.0.1:" + std::to_string(port_) + "/";
    auto curl = test::run(test::on_path({"curl", "-sSk", "--http2", "-w", "|%{http_version}", url, url}));
    EXPECT_EQ(curl.status, 0) << curl.err;
    EXPECT_EQ(curl.out, "hello 127.0.0.1|1.1hello 127.0.0.1|1.1");
  } else if (in_ci()) {
    ADD_FAILURE() << "curl is missing";
  }
}

TEST_F(TlsListenerTest, AWebSocketUpgradeOverTlsCarriesFramesBothWays) {
  start();
  serve_router(hello_router());
  auto c = tls_connect(port_);
  ASSERT_TRUE(c->handshake_ok);
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  ASSERT_TRUE(c->write("GET / HTTP/1.1\r\nHost: relay.example\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Key: " + key + "\r\nSec-WebSocket-Version: 13\r\n\r\n"));
  std::string got;
  while (got.find("\r\n\r\n") == std::string::npos)
    ASSERT_EQ(c->read(got), TlsClient::Read::Data) << got;
  const std::string head = got.substr(0, got.find("\r\n\r\n") + 4);
  got.erase(0, head.size());
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
  EXPECT_NE(head.find(accept_key(key)), std::string::npos) << head;
  std::optional<std::string> text;
  while (!(text = take_frame(got))) ASSERT_EQ(c->read(got), TlsClient::Read::Data);
  EXPECT_EQ(*text, "from the server");
  ASSERT_TRUE(c->write(text_frame("ping over TLS", true)));
  while (!(text = take_frame(got))) ASSERT_EQ(c->read(got), TlsClient::Read::Data);
  EXPECT_EQ(*text, "echo: ping over TLS");
  EXPECT_EQ(c->read_to_end(got), TlsClient::Read::CloseNotify);
}

TEST_F(TlsListenerTest, RefusesUnknownProtocolsOldVersionsAndMissingCertificates) {
  start();
  serve(Serving::Answer);
  struct Refusal {
    std::vector<std::string> args;
    int alert;
  };
  const Refusal cases[] = {
      {{"-alpn", "h2"}, 120},                                    // no_application_protocol
      {{"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, 70},        // protocol_version
      {{"-alpn", "acme-tls/1"}, 40},                             // no challenge certificate
      {{"-alpn", "http/1.1,acme-tls/1"}, 40},                    // the same, though HTTP is offered
  };
  for (const auto& c : cases) {
    auto run = s_client(c.args);
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.err.find("SSL alert number " + std::to_string(c.alert)), std::string::npos) << run.err;
  }
  // No certificate at all: every ordinary handshake fails, and accepting goes on.
  state_->certificate.store(nullptr);
  auto none = s_client({"-alpn", "http/1.1"});
  EXPECT_NE(none.err.find("SSL alert number 40"), std::string::npos) << none.err;
  state_->certificate.store(served_);
  auto again = s_client({"-alpn", "http/1.1"}, kGet);
  EXPECT_NE(again.out.find("hello"), std::string::npos) << again.out;
}

TEST_F(TlsListenerTest, AValidatorGetsTheChallengeCertificateAndIsClosedWithoutCloseNotify) {
  auto challenge = make_certificate(dir_, "challenge");
  state_->challenge_certificate.store(challenge);
  start();
  serve(Serving::Answer);
  auto run = s_client({"-alpn", "acme-tls/1"});
  EXPECT_NE(run.out.find("ALPN protocol: acme-tls/1"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("subject=CN = challenge"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("closed\n"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("unexpected eof while reading"), std::string::npos) << run.err;

  // Offering HTTP beside it: the challenge certificate, and HTTP served.
  auto both = tls_connect(port_, {{"http/1.1", "acme-tls/1"}});
  ASSERT_TRUE(both->handshake_ok);
  EXPECT_EQ(both->peer_common_name(), "challenge");
  EXPECT_EQ(both->alpn(), "http/1.1");
  ASSERT_TRUE(both->write(kGet));
  std::string got;
  EXPECT_EQ(both->read_to_end(got), TlsClient::Read::CloseNotify);
  EXPECT_NE(got.find("hello"), std::string::npos);

  // The same client without acme-tls/1 gets the served one.
  auto plain = tls_connect(port_);
  ASSERT_TRUE(plain->handshake_ok);
  EXPECT_EQ(plain->peer_common_name(), "served");
}

// A TLS 1.2 ClientHello record whose ALPN extension carries `alpn_body`.
std::string client_hello(const std::string& alpn_body) {
  auto be16 = [](size_t n) { return std::string{static_cast<char>(n >> 8), static_cast<char>(n & 0xff)}; };
  std::string ext;
  ext += std::string("\x00\x10", 2) + be16(alpn_body.size()) + alpn_body;  // ALPN
  ext += std::string("\x00\x0a\x00\x04\x00\x02\x00\x17", 8);              // supported_groups: P-256
  ext += std::string("\x00\x0d\x00\x04\x00\x02\x04\x03", 8);              // signature_algorithms
  std::string body = std::string("\x03\x03", 2) + std::string(32, '\x2a') + std::string("\x00", 1);
  body += std::string("\x00\x02\xc0\x2b", 4);  // ECDHE-ECDSA-AES128-GCM-SHA256
  body += std::string("\x01\x00", 2);          // no compression
  body += be16(ext.size()) + ext;
  std::string handshake = std::string("\x01\x00", 2) + be16(body.size()) + body;
  return std::string("\x16\x03\x01", 3) + be16(handshake.size()) + handshake;
}

TEST_F(TlsListenerTest, AMalformedAlpnListEndsTheHandshakeWithDecodeError) {
  using namespace std::string_literals;
  start();
  const std::pair<const char*, std::string> cases[] = {
      {"a name past the end", "\x00\x05\x02h2"s},
      {"a zero-length name", "\x00\x04\x02h2\x00"s + ""s},
      {"trailing bytes", "\x00\x03\x02h2x"s},
      {"an empty list", "\x00\x00"s},
  };
  for (const auto& [what, body] : cases) {
    SCOPED_TRACE(what);
    int fd = connect_tcp(port_);
    ASSERT_GE(fd, 0);
    const std::string hello = client_hello(body);
    ASSERT_EQ(::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
    unsigned char reply[7] = {};
    size_t got = 0;
    while (got < sizeof reply) {
      ssize_t n = ::recv(fd, reply + got, sizeof reply - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(fd);
    ASSERT_EQ(got, sizeof reply);
    EXPECT_EQ(reply[0], 0x15) << "an alert record";
    EXPECT_EQ(reply[5], 2) << "fatal";
    EXPECT_EQ(reply[6], 50) << "decode_error";
  }
  // A well-formed one for contrast gets a ServerHello.
  int fd = connect_tcp(port_);
  const std::string hello = client_hello(std::string("\x00\x09\x08http/1.1", 11));
  ASSERT_EQ(::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
  unsigned char first = 0;
  EXPECT_EQ(::recv(fd, &first, 1, 0), 1);
  EXPECT_EQ(first, 0x16) << "a handshake record";
  ::close(fd);
}

// Exactly `n` bytes from `fd`, or fewer when it ends or times out.
std::string recv_exactly(int fd, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

struct Record {
  unsigned char type = 0;
  std::string body;
};
std::optional<Record> recv_record(int fd) {
  std::string head = recv_exactly(fd, 5);
  if (head.size() < 5) return std::nullopt;
  const size_t len = static_cast<unsigned char>(head[3]) << 8 | static_cast<unsigned char>(head[4]);
  Record r{static_cast<unsigned char>(head[0]), recv_exactly(fd, len)};
  if (r.body.size() < len) return std::nullopt;
  // A ChangeCipherSpec in TLS 1.3 is only there for middleboxes.
  if (r.type == 0x14) return recv_record(fd);
  return r;
}

// A TLS 1.3 ClientHello offering P-256 and "http/1.1", with `key_shares`
// (the body of its key_share extension).
std::string tls13_client_hello(const std::string& key_shares) {
  auto be16 = [](size_t n) { return std::string{static_cast<char>(n >> 8), static_cast<char>(n & 0xff)}; };
  std::string ext;
  ext += std::string("\x00\x2b\x00\x03\x02\x03\x04", 7);      // supported_versions: 1.3
  ext += std::string("\x00\x0a\x00\x04\x00\x02\x00\x17", 8);  // supported_groups: P-256
  ext += std::string("\x00\x0d\x00\x04\x00\x02\x04\x03", 8);  // signature_algorithms
  ext += std::string("\x00\x10\x00\x0b\x00\x09\x08http/1.1", 15);
  ext += std::string("\x00\x33", 2) + be16(key_shares.size()) + key_shares;
  std::string body = std::string("\x03\x03", 2) + std::string(32, '\x11') + std::string("\x00", 1);
  body += std::string("\x00\x02\x13\x01", 4) + std::string("\x01\x00", 2);  // TLS_AES_128_GCM_SHA256
  body += be16(ext.size()) + ext;
  std::string handshake = std::string("\x01\x00", 2) + be16(body.size()) + body;
  return std::string("\x16\x03\x01", 3) + be16(handshake.size()) + handshake;
}

TEST_F(TlsListenerTest, TheCertificateIsChosenAgainForTheHelloAfterAHelloRetryRequest) {
  start();
  // The random a HelloRetryRequest carries in place of a ServerHello's.
  const std::string hrr_random(
      "\xcf\x21\xad\x74\xe5\x9a\x61\x11\xbe\x1d\x8c\x02\x1e\x65\xb8\x91"
      "\xc2\xa2\x11\x16\x7a\xbb\x8c\x5e\x07\x9e\x09\xe2\xc8\xa8\x33\x9c", 32);
  int fd = connect_tcp(port_);
  ASSERT_GE(fd, 0);
  // No key share at all: the server must ask again.
  const std::string first = tls13_client_hello(std::string("\x00\x00", 2));
  ASSERT_EQ(::send(fd, first.data(), first.size(), MSG_NOSIGNAL), static_cast<ssize_t>(first.size()));
  auto hrr = recv_record(fd);
  ASSERT_TRUE(hrr);
  ASSERT_EQ(hrr->type, 0x16);
  ASSERT_GE(hrr->body.size(), 38u);
  EXPECT_EQ(hrr->body[0], 0x02);
  EXPECT_EQ(hrr->body.substr(6, 32), hrr_random);
  // The second hello shares P-256's base point, a valid public key.
  const std::string point(
      "\x04\x6b\x17\xd1\xf2\xe1\x2c\x42\x47\xf8\xbc\xe6\xe5\x63\xa4\x40\xf2\x77\x03\x7d\x81\x2d\xeb"
      "\x33\xa0\xf4\xa1\x39\x45\xd8\x98\xc2\x96\x4f\xe3\x42\xe2\xfe\x1a\x7f\x9b\x8e\xe7\xeb\x4a"
      "\x7c\x0f\x9e\x16\x2b\xce\x33\x57\x6b\x31\x5e\xce\xcb\xb6\x40\x68\x37\xbf\x51\xf5", 65);
  const std::string second = tls13_client_hello(std::string("\x00\x45\x00\x17\x00\x41", 6) + point);
  ASSERT_EQ(::send(fd, second.data(), second.size(), MSG_NOSIGNAL), static_cast<ssize_t>(second.size()));
  auto hello = recv_record(fd);
  ASSERT_TRUE(hello);
  ASSERT_EQ(hello->type, 0x16) << "a ServerHello, not an alert";
  EXPECT_EQ(hello->body[0], 0x02);
  EXPECT_NE(hello->body.substr(6, 32), hrr_random);
  // Then the encrypted flight, certificate and all.
  size_t encrypted = 0;
  while (encrypted < 300) {
    auto r = recv_record(fd);
    if (!r) break;
    EXPECT_NE(r->type, 0x15) << "no alert";
    if (r->type == 0x17) encrypted += r->body.size();
  }
  EXPECT_GE(encrypted, 300u) << "a flight with the certificate in it";
  ::close(fd);
}

TEST_F(TlsListenerTest, AReplacedCertificateIsServedToNewHandshakes) {
  start();
  serve(Serving::Echo);
  auto before = tls_connect(port_);
  ASSERT_TRUE(before->handshake_ok);
  EXPECT_EQ(before->peer_common_name(), "served");
  state_->certificate.store(make_certificate(dir_, "renewed"));
  auto after = tls_connect(port_);
  ASSERT_TRUE(after->handshake_ok);
  EXPECT_EQ(after->peer_common_name(), "renewed");
  // The connection made before goes on.
  ASSERT_TRUE(before->write("still here"));
  std::string got;
  while (got.size() < 10 && before->read(got) == TlsClient::Read::Data) {
  }
  EXPECT_EQ(got, "still here");
}

TEST_F(TlsListenerTest, EachSideEndingItsStreamIsForwarded) {
  start();
  serve(Serving::Echo);
  for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    SCOPED_TRACE(version);
    auto c = tls_connect(port_, {{"http/1.1"}, version});
    ASSERT_TRUE(c->handshake_ok);
    const std::string big(200 * 1024, 'z');
    ASSERT_TRUE(c->write("abc" + big));
    // The client's close_notify ends what the server reads; the echo then
    // ends what it sends, which arrives as close_notify after the data.
    ASSERT_GE(SSL_shutdown(c->ssl), 0);
    std::string got;
    EXPECT_EQ(c->read_to_end(got), TlsClient::Read::CloseNotify);
    EXPECT_EQ(got, "abc" + big);
    EXPECT_TRUE(readable_within(c->fd, 5000ms));
    char byte;
    EXPECT_EQ(::recv(c->fd, &byte, 1, 0), 0) << "the TCP stream ends after close_notify";
  }
}

TEST_F(TlsListenerTest, TheClientIsHeardAfterTheServerEndedWhatItSends) {
  start();
  serve(Serving::GreetThenListen);
  for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    SCOPED_TRACE(version);
    {
      std::lock_guard lock(heard_->mu);
      heard_->bytes.clear();
      heard_->ended = false;
    }
    auto c = tls_connect(port_, {{"http/1.1"}, version});
    ASSERT_TRUE(c->handshake_ok);
    std::string got;
    EXPECT_EQ(c->read_to_end(got), TlsClient::Read::CloseNotify);
    EXPECT_EQ(got, "hi");
    ASSERT_TRUE(c->write("still talking"));
    ASSERT_GE(SSL_shutdown(c->ssl), 0);
    bool ended = false;
    for (int i = 0; i < 500 && !ended; ++i) {
      std::this_thread::sleep_for(10ms);
      std::lock_guard lock(heard_->mu);
      ended = heard_->ended;
    }
    ASSERT_TRUE(ended) << "the client's close_notify ends what the server reads";
    std::lock_guard lock(heard_->mu);
    EXPECT_EQ(heard_->bytes, "still talking");
  }
}

TEST_F(TlsListenerTest, ASilentClientIsClosedTenSecondsAfterItWasAccepted) {
  start();
  int fd = connect_tcp(port_);
  ASSERT_GE(fd, 0);
  const auto began = Clock::now();
  ASSERT_TRUE(readable_within(fd, 20000ms));
  char byte;
  EXPECT_EQ(::recv(fd, &byte, 1, 0), 0) << "closed without a word";
  EXPECT_GE(Clock::now() - began, 9500ms);
  ::close(fd);
}

TEST_F(TlsListenerTest, HandshakesBeyondTheLimitWaitForAFreeSlot) {
  TlsListenerLimits limits;
  limits.handshakes = 2;
  start(limits);
  serve(Serving::Echo);
  int silent[2] = {connect_tcp(port_), connect_tcp(port_)};
  ASSERT_GE(silent[0], 0);
  ASSERT_GE(silent[1], 0);
  // Both slots are taken; a third client's hello gets no answer yet.
  int third = connect_tcp(port_);
  const std::string hello = client_hello(std::string("\x00\x09\x08http/1.1", 11));
  ASSERT_EQ(::send(third, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
  EXPECT_FALSE(readable_within(third, 500ms));
  // A silent client going away frees a slot.
  ::close(silent[0]);
  EXPECT_TRUE(readable_within(third, 5000ms));
  unsigned char first = 0;
  EXPECT_EQ(::recv(third, &first, 1, 0), 1);
  EXPECT_EQ(first, 0x16) << "a ServerHello";
  ::close(third);
  ::close(silent[1]);
}

TEST_F(TlsListenerTest, AClientLeavingMidHandshakeEndsItsTask) {
  TlsListenerLimits limits;
  limits.handshakes = 1;  // a task that lingered would hold the only slot
  start(limits);
  serve(Serving::Echo);
  const std::string hello = client_hello(std::string("\x00\x09\x08http/1.1", 11));
  for (int i = 0; i < 3; ++i) {
    int fd = connect_tcp(port_);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, hello.data(), hello.size() / 2, MSG_NOSIGNAL), static_cast<ssize_t>(hello.size() / 2));
    ::close(fd);
  }
  auto c = tls_connect(port_);
  ASSERT_TRUE(c->handshake_ok);
  ASSERT_TRUE(c->write("after them"));
  std::string got;
  while (got.size() < 10 && c->read(got) == TlsClient::Read::Data) {
  }
  EXPECT_EQ(got, "after them");
}

TEST_F(TlsListenerTest, FinishedHandshakesBeyondTheQueueWaitThenClose) {
  TlsListenerLimits limits;
  limits.queue_wait = 1500ms;
  start(limits);
  // Nobody takes connections: 64 fill the queue, the next ones wait, and
  // accepting and handshaking go on meanwhile. TLS 1.2 ends the handshake
  // with the server's Finished, so a client's handshake is the server's.
  std::vector<std::unique_ptr<TlsClient>> clients;
  for (int i = 0; i < 66; ++i) {
    clients.push_back(tls_connect(port_, {{"http/1.1"}, TLS1_2_VERSION}));
    ASSERT_TRUE(clients.back()->handshake_ok) << "client " << i;
  }
  // The two that found the queue full are closed once their wait ran out.
  auto readable = [&] {
    int n = 0;
    for (auto& c : clients) n += readable_within(c->fd, 0ms);
    return n;
  };
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (readable() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  int closed = 0;
  for (auto& c : clients)
    if (readable_within(c->fd, 0ms)) {
      std::string ignored;
      EXPECT_EQ(c->read(ignored), TlsClient::Read::Eof) << "closed without close_notify";
      ++closed;
    }
  EXPECT_EQ(closed, 2);
  // The 64 queued ones are the server's, in working order.
  std::vector<http::Stream> taken;
  for (int i = 0; i < 64; ++i) {
    auto accepted = block_on(*rt_, [&]() -> Awaitable<std::optional<http::Stream>> {
      auto a = co_await listener_->accept();
      if (!a) co_return std::nullopt;
      co_return std::move(a->socket);
    });
    ASSERT_TRUE(accepted) << i;
    taken.push_back(std::move(*accepted));
  }
  const std::string ping = "ping";
  for (auto& s : taken) asio::write(s, asio::buffer(ping));
  int answered = 0;
  for (auto& c : clients) {
    if (!readable_within(c->fd, 0ms) && !readable_within(c->fd, 2000ms)) continue;
    std::string got;
    if (c->read(got) == TlsClient::Read::Data && got == "ping") ++answered;
  }
  EXPECT_EQ(answered, 64);
}

TEST_F(TlsListenerTest, AfterCloseNewConnectionsAreRefused) {
  start();
  serve(Serving::Echo);
  auto first = tls_connect(port_);
  ASSERT_TRUE(first->handshake_ok);
  listener_->close();
  ASSERT_EQ(serving_.wait_for(5s), std::future_status::ready) << "accept returns once closed";
  int fd = -1;
  for (int i = 0; i < 100 && (fd = connect_tcp(port_)) >= 0; ++i) {
    ::close(fd);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LT(fd, 0) << "the listening socket is closed";
}

TEST(TlsAcceptLoop, AnAcceptErrorIsLoggedAboutOnceASecondAndAcceptingResumes) {
#ifdef KAVRO_TEST_ASAN
  // UBSan's vptr check probes memory through a pipe, which the probe, out of
  // descriptors, can't open: it then reports a virtual call as made on no
  // object. The default build runs this test.
  GTEST_SKIP() << "the sanitizer build's checks need descriptors this test takes away";
#endif
  if (std::system("command -v openssl >/dev/null 2>&1") != 0) {
    if (in_ci()) FAIL() << "openssl is missing";
    GTEST_SKIP() << "openssl is missing";
  }
  test::TempDir dir;
  auto files = test::make_p256_certificate(dir.path(), "probe");
  ASSERT_TRUE(files);
  // The probe serves with every descriptor taken until told to free them.
  test::Command c;
  c.argv = {test::beside_executable(KAVRO_TLS_PROBE), files->cert, files->key};
  c.env = {{"NO_COLOR", "1"}};
  auto probe = test::Child::start(c);
  ASSERT_TRUE(probe.wait_for_out("\n")) << probe.err_so_far();
  const std::string out = probe.out_so_far();
  ASSERT_TRUE(out.starts_with("port ")) << out;
  const uint16_t port = static_cast<uint16_t>(std::stoi(out.substr(5)));
  // The kernel takes the connection; the probe can't.
  int waiting = connect_tcp(port);
  ASSERT_GE(waiting, 0);
  const std::string line = "ERROR kavro_relay::tls: accept error: Too many open files (os error 24)";
  ASSERT_TRUE(probe.wait_for_out(line)) << probe.out_so_far();
  const auto first = std::chrono::steady_clock::now();
  auto lines_in = [&](const std::string& log) {
    size_t n = 0;
    for (size_t at = 0; (at = log.find(line, at)) != std::string::npos; at += line.size()) ++n;
    return n;
  };
  // Said again while the error lasts, but only after a pause: no more lines
  // than seconds have gone by since the first, and one.
  const auto until = first + test::kDeadline;
  while (lines_in(probe.out_so_far()) < 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  const std::string log = probe.out_so_far();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - first);
  const size_t lines = lines_in(log);
  EXPECT_GE(lines, 2u) << log;
  EXPECT_LE(lines, 2u + static_cast<size_t>(seconds.count())) << "a pause after each: " << log;
  probe.kill(SIGUSR1);
  auto client = tls_connect(port);
  ASSERT_TRUE(client->handshake_ok) << probe.out_so_far();
  ASSERT_TRUE(client->write(kGet));
  std::string got;
  client->read_to_end(got);
  EXPECT_NE(got.find("hello"), std::string::npos);
  ::close(waiting);
  probe.kill(SIGKILL);
  probe.wait();
}

}  // namespace
}  // namespace kavro::tls
