/*
 * Checks the WebSocket opening handshake, first as plain functions and then over loopback
 * connections. The first tests cover the token search in headers, the accept key, and the decision
 * whether a parsed request becomes an upgrade. The fixture then runs a small HTTP server: a GET
 * for the root goes through ws_upgrade, and either on_upgrade hands the connection to a relay task
 * or a page is returned. On an upgraded connection a REQ reaches the fixture's handler, which
 * records the client address and answers EOSE. A test calls start() before it connects, and
 * TearDown stops the server, then the relay's connections, then the runtime.
 */
#include "relay/protocol/connection.h"
#include "relay/ws/upgrade.h"

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <atomic>

#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "http/http.h"
#include "relay/protocol/dispatch.h"
#include "relay/session/messages.h"
#include "relay/session/send.h"
#include "relay/session/session.h"
#include "relay/state.h"
#include "runtime/asio.h"
#include "support/http_client.h"
#include "support/node_script.h"
#include "support/raw_ws_client.h"
#include "support/relay_state.h"

namespace kavro {
namespace {

using namespace std::chrono_literals;
using test::HttpClient;

// The sample key from RFC 6455, with the answer the standard gives for it below, so the hash is
// pinned to a pair that doesn't come from this code.
constexpr std::string_view kRfcKey = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr std::string_view kRfcAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// Tokens are split at commas, stripped of spaces and tabs, and compared whole, so "upgrades" and
// "up grade" don't match. Lines with the same name are searched one by one: a line skipped for a
// bad byte doesn't hide a good one after it.
TEST(HeaderContains, FindsTheTokenInAnyLineAndListIgnoringLetterCase) {
  struct Case {
    http::Headers headers;
    bool found;
  };
  const Case cases[] = {
      {{{"connection", "upgrade"}}, true},
      {{{"connection", "keep-alive, Upgrade"}}, true},
      {{{"connection", " keep-alive ,\tUPGRADE\t, x"}}, true},
      {{{"connection", "keep-alive"}, {"connection", "upgrade"}}, true},
      {{{"connection", "keep-alive"}}, false},
      {{{"connection", "upgrades"}}, false},
      {{{"connection", "up grade"}}, false},
      {{{"connection", ""}}, false},
      {{{"upgrade", "upgrade"}}, false},
      // A value with a byte outside the visible range is skipped whole.
      {{{"connection", "upgrade, caf\xC3\xA9"}}, false},
      {{{"connection", "upgrade\x7F"}}, false},
      {{{"connection", "upgrade, caf\xC3\xA9"}, {"connection", "Upgrade"}}, true},
      {{}, false},
  };
  for (const auto& k : cases) {
    std::string shown;
    // The rows carry no names, so a failure prints the headers themselves.
    for (const auto& h : k.headers) shown += h.name + ": " + h.value + " | ";
    EXPECT_EQ(header_contains(k.headers, "connection", "upgrade"), k.found) << shown;
  }
}

// Beyond the fixed pair, Python's hashlib serves as an independent second opinion. The keys
// include malformed ones because accept_key hashes the text as it stands and doesn't check or trim
// it.
TEST(AcceptKey, IsTheRfcExampleAndHashesAnyKeyUnchangedAsPythonDoes) {
  EXPECT_EQ(accept_key(kRfcKey), kRfcAccept);
  const std::vector<std::string> keys = {"c2hvcnQ=", "not base64 at all", "", " padded ", std::string(100, 'k')};
  // The script goes between double quotes on the shell's command line, so it uses single quotes
  // inside. It prints one line per argument, in order.
  std::string script = "import base64,hashlib,sys\nfor k in sys.argv[1:]: print(base64.b64encode(hashlib.sha1("
                       "(k+'258EAFA5-E914-47DA-95CA-C5AB0DC85B11').encode()).digest()).decode())";
  std::string command = "python3 -c \"" + script + "\"";
  // Single quotes keep blanks and the empty key as arguments of their own; a key added to the list
  // must not contain a single quote.
  for (const auto& k : keys) command += " '" + k + "'";
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) {
    // On CI a missing Python is a failure, so the comparison can't silently drop out there;
    // elsewhere the test is skipped.
    if (test::on_ci()) FAIL() << "python3 is not installed";
    GTEST_SKIP() << "python3 is not installed";
  }
  auto run = test::run_command(command);
  ASSERT_EQ(run.status, 0);
  std::string expected;
  for (const auto& k : keys) expected += accept_key(k) + "\n";
  EXPECT_EQ(run.out, expected);
}

// A complete handshake that ws_upgrade accepts; the rows below spoil one thing at a time, so a
// refusal has one possible cause. Header names are in lowercase, which the exact comparison in
// without() counts on.
http::Headers handshake(std::string version = "13") {
  return {{"host", "x"},
          {"connection", "Upgrade"},
          {"upgrade", "websocket"},
          {"sec-websocket-version", std::move(version)},
          {"sec-websocket-key", std::string(kRfcKey)}};
}

TEST(WsUpgrade, TakesOnlyAGetWithEveryHandshakeHeaderOnAConnectionThatCanBeTaken) {
  struct Case {
    std::string name;
    std::string method;
    http::Headers headers;
    bool upgradable;
    bool upgrade;
  };
  auto without = [](std::string name) {
    http::Headers h = handshake();
    std::erase_if(h, [&](const http::Header& x) { return x.name == name; });
    return h;
  };
  // Puts a second version header ahead of the handshake's own. With "8" the request carries 8 and
  // then 13, and is refused although a valid value follows.
  auto with_first_version = [](std::string first) {
    http::Headers h = handshake();
    h.insert(h.begin(), {"sec-websocket-version", std::move(first)});
    return h;
  };
  const Case cases[] = {
      {"the handshake", "GET", handshake(), true, true},
      {"HEAD", "HEAD", handshake(), true, false},
      {"POST", "POST", handshake(), true, false},
      {"a connection that can't be taken over", "GET", handshake(), false, false},
      {"no connection header", "GET", without("connection"), true, false},
      {"no upgrade header", "GET", without("upgrade"), true, false},
      {"no version", "GET", without("sec-websocket-version"), true, false},
      {"no key", "GET", without("sec-websocket-key"), true, false},
      {"version 13 and a blank", "GET", handshake("13 "), true, false},
      {"version 8", "GET", handshake("8"), true, false},
      {"a list naming 13", "GET", handshake("8, 13"), true, false},
      {"only the first version counts", "GET", with_first_version("8"), true, false},
  };
  for (const auto& k : cases) {
    // Built anew for each row, because a successful ws_upgrade changes the request.
    http::Request r;
    r.method = k.method;
    r.target = "/";
    r.headers = k.headers;
    r.upgradable = k.upgradable;
    auto up = ws_upgrade(r);
    EXPECT_EQ(up.has_value(), k.upgrade) << k.name;
    if (up) {
      EXPECT_EQ(up->accept, kRfcAccept) << k.name;
    }
    // Only an upgrade takes the connection out of the request.
    EXPECT_EQ(r.upgradable, k.upgradable && !k.upgrade) << k.name;
  }
}

// The relay's root on loopback in small: an upgrade goes to a connection task
// through on_upgrade, anything else gets a page. REQ answers EOSE and notes
// the client address the connection was given.
class UpgradeWire : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = Runtime::build();
    ASSERT_TRUE(rt.ok());
    rt_ = std::move(rt).value();
    RelaySettings settings = test::default_relay_settings();
    // The drain limit of 2s lies well under the 10s that TearDown allows for the connections to
    // end.
    settings.timings = {.keep_alive = 10s, .silence = 20s, .flush_limit = 5s, .drain = 2s};
    relay_ = std::make_shared<RelayState>(std::move(settings), *rt_, *scratch_.store, seams_, 2);
    // Set before start() opens the listener, so no connection can arrive while the handler is
    // missing.
    seams_.req = [this](ClientSession& s, ConnectionTasks&, Route& r) -> Awaitable<Outcome> {
      {
        // The inner block releases the lock before the co_await below. Held across a suspension,
        // it would block other connections' handlers and might be unlocked on a different thread.
        std::lock_guard lock(mu_);
        addrs_.push_back(s.addr);
      }
      // Element 1 of the REQ array is the subscription id: ["REQ","first",{}] is answered with
      // ["EOSE","first"].
      co_return co_await send_message(s, encode_pair("EOSE", r.message.as_array()[1].as_string()));
    };
  }
  // The order matters: the server stops first, so no new connections come in, then the relay's
  // connections are told to end and waited for. The listener goes before the runtime whose
  // io_context it was made on.
  void TearDown() override {
    // Not valid when start() wasn't reached or gave up before serving; there is no server to wait
    // for then.
    if (served_.valid()) {
      stop_.cancel();
      EXPECT_EQ(served_.wait_for(20s), std::future_status::ready);
    }
    relay_->shutdown.cancel();
    EXPECT_TRUE(relay_->connections.wait_idle(10s));
    listener_.reset();
    rt_.reset();
  }

  // Port 0 lets the system pick a free port, which port_ then holds for the clients, so tests
  // running side by side don't collide.
  void start(std::string address = "127.0.0.1:0") {
    auto bind = [this, address]() -> Awaitable<std::optional<asio::ip::tcp::acceptor>> {
      auto bound = co_await http::bind_listener(*rt_, address);
      if (!bound) co_return std::nullopt;
      co_return std::move(bound).value();
    };
    // get() blocks the test thread until the coroutine has finished on the runtime, so the port is
    // bound before any client tries to connect.
    auto bound = asio::co_spawn(io_context(*rt_), bind, asio::use_future).get();
    ASSERT_TRUE(bound);
    listener_.emplace(std::move(*bound));
    port_ = listener_->local_endpoint().port();
    auto router = std::make_shared<http::Router>();
    // The handler holds its own shared_ptr to the relay state, so the state lives as long as the
    // route does.
    router->route("/", "GET", [relay = relay_](http::Request request) -> Awaitable<http::Response> {
      if (auto up = ws_upgrade(request)) {
        // Stays empty when the request carries no peer address; the upgrade goes ahead all the
        // same.
        std::optional<asio::ip::address> ip;
        if (request.peer) ip = request.peer->address();
        co_return on_upgrade(*up, relay, ip, relay->settings.max_message_size);
      }
      http::Response page;
      page.headers = {{"content-type", "text/html; charset=utf-8"}};
      page.body = "page";
      co_return page;
    });
    http::ServeOptions o;
    // The token that TearDown cancels; served_ becomes ready once the server has wound down.
    o.graceful = stop_;
    served_ = asio::co_spawn(io_context(*rt_), http::serve(*listener_, std::move(router), o), asio::use_future);
  }

  std::unique_ptr<Runtime> rt_;
  test::ScratchStore scratch_;
  std::shared_ptr<RelayState> relay_;
  Handlers seams_;
  CancelToken stop_;
  std::optional<asio::ip::tcp::acceptor> listener_;
  std::future<Status> served_;
  uint16_t port_ = 0;
  // Guards addrs_, which handlers fill on the runtime's threads and the tests read on their own.
  std::mutex mu_;
  std::vector<std::string> addrs_;
};

// The same rules as above, now with the server's header parsing in front. Refusals are not errors
// here: the client gets the ordinary page with status 200.
TEST_F(UpgradeWire, HandshakesOnTheWireAreUpgradedOrServedAsPages) {
  start();
  struct Case {
    std::string name;
    std::string head_lines;  // after the request line and host
    bool upgrade;
    // Last and with a default, so that only the HEAD row has to name it.
    std::string method = "GET";
  };
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const Case cases[] = {
      {"tokens inside lists, in any case",
       "Connection: keep-alive, Upgrade\r\nUpgrade: WebSocket\r\nSec-WebSocket-Version: 13\r\n" + key, true},
      {"connection on two lines",
       "Connection: keep-alive\r\nConnection: upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n" + key, true},
      {"version 8", "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 8\r\n" + key, false},
      {"a list of versions naming 13",
       "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 8, 13\r\n" + key, false},
      {"13 with more behind it", "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13 x\r\n" + key,
       false},
      {"no key", "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n", false},
      {"a key that isn't 24 characters of base64",
       "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: c2hvcnQ=\r\n", true},
      {"the only connection line holds a byte above 126",
       "Connection: Upgrade, caf\xC3\xA9\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n" + key, false},
      {"HEAD", "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n" + key, false, "HEAD"},
      {"subprotocols and compression offered",
       "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n" + key +
           "Sec-WebSocket-Protocol: nostr, chat\r\nSec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n",
       true},
  };
  for (const auto& k : cases) {
    auto c = HttpClient::connect(port_);
    ASSERT_TRUE(c);
    // Each line in head_lines brings its own line end, so the one added here makes the empty line
    // that closes the head.
    ASSERT_TRUE(c->send(k.method + " / HTTP/1.1\r\nHost: x\r\n" + k.head_lines + "\r\n"));
    // An answer to HEAD has no body, whatever its headers say, so the client must be told not to
    // wait for one.
    auto a = c->read_answer(k.method == "HEAD");
    ASSERT_TRUE(a) << k.name;
    if (!k.upgrade) {
      EXPECT_EQ(a->status, 200u) << k.name;
      EXPECT_EQ(a->header("content-type"), "text/html; charset=utf-8") << k.name;
      continue;
    }
    // Exactly these bytes: no subprotocol, no extension, no length, no date.
    const std::string sent_key = k.head_lines.substr(k.head_lines.find("Sec-WebSocket-Key: ") + 19);
    const std::string accept = accept_key(sent_key.substr(0, sent_key.find("\r\n")));
    EXPECT_EQ(a->head + "\r\n", "HTTP/1.1 101 Switching Protocols\r\nconnection: upgrade\r\nupgrade: websocket\r\n"
                                "sec-websocket-accept: " + accept + "\r\n\r\n")
        << k.name;
  }
}

// The REQ frame travels with the handshake, so the server may read both at once. Bytes that
// arrived behind the head must be passed on to the connection task, or the client would wait for
// an EOSE that can't come.
TEST_F(UpgradeWire, AFirstFrameSentWithTheHandshakeIsAnswered) {
  start();
  auto c = test::RawWsClient::connect(port_, test::client_frame(0x81, R"(["REQ","first",{}])"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->read_text(), R"(["EOSE","first"])");
  std::lock_guard lock(mu_);
  // Comparing the whole vector also shows that the handler ran once. It notes the address before
  // it sends EOSE, so the entry is there by now.
  EXPECT_EQ(addrs_, std::vector<std::string>{"127.0.0.1"});
}

// Bound to the IPv6 wildcard, the socket reports an IPv4 client in the ::ffff: form, and the
// connection is given that form unchanged rather than the dotted one seen in the test above.
TEST_F(UpgradeWire, AnIpv4ClientOfTheIpv6WildcardIsGivenItsMappedAddress) {
  start("[::]:0");
  auto c = test::RawWsClient::connect(port_, test::client_frame(0x81, R"(["REQ","mapped",{}])"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->read_text(), R"(["EOSE","mapped"])");
  std::lock_guard lock(mu_);
  EXPECT_EQ(addrs_, std::vector<std::string>{"::ffff:127.0.0.1"});
}

// Eight threads open 25 connections each, 200 in all. Every id is unique, s0-0 to s7-24, so an
// answer delivered to the wrong connection doesn't match and isn't counted.
TEST_F(UpgradeWire, ManyHandshakesAtOnceEachReachTheirOwnConnection) {
  start();
  constexpr int kThreads = 8, kEach = 25;
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string id = fmt::format("s{}-{}", t, i);
        auto c = test::RawWsClient::connect(port_, test::client_frame(0x81, R"(["REQ",")" + id + R"(",{}])"));
        // A failed connect is left out of the count rather than asserted on this thread; the final
        // comparison with 200 shows the shortfall.
        if (!c) continue;
        if (c->read_text() == R"(["EOSE",")" + id + R"("])") ++answered;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(answered, kThreads * kEach);
}

}  // namespace
}  // namespace kavro
