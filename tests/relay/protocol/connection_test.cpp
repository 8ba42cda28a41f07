/*
 * Runs relay connections over real loopback sockets and checks what the client sees on the wire,
 * along with the log lines, drop counters and connection gauge. An acceptor answers the upgrade
 * and passes the socket, plus any bytes read past the request, to a callback: the first fixture
 * echoes those bytes, the relay fixtures spawn a connection task. Tests shape the relay through
 * settings_ (followed by remake()) and the handlers in seams_, before their client connects.
 * Handlers run on the runtime's threads while the test body runs on its own, so what they note
 * down is guarded by a mutex. A binary "marker" message, whose NOTICE comes back in order, tells a
 * test that its earlier messages were dealt with.
 */
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "log/log.h"
#include "relay/counters.h"
#include "relay/protocol/connection.h"
#include "relay/protocol/dispatch.h"
#include "relay/session/send.h"
#include "relay/state.h"
#include "runtime/asio.h"
#include "support/node_script.h"
#include "support/raw_ws_client.h"
#include "support/relay_state.h"
#include "support/ws_acceptor.h"

namespace kavro {
namespace {

using namespace std::chrono_literals;
using test::RawWsClient;
using test::WsAcceptor;

// ---- the test acceptor ----

TEST(WsAcceptor, TheAcceptValueIsTheOneOfTheRfcExample) {
  EXPECT_EQ(test::websocket_accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// The acceptor on its own, with no relay behind it. Its callback runs on the runtime's workers, so
// handed_ and sockets_ are touched only under mu_ while those workers live.
class AcceptorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = Runtime::build();
    ASSERT_TRUE(rt.ok());
    rt_ = std::move(rt).value();
    acceptor_ = std::make_unique<WsAcceptor>(*rt_, [this](http::Stream s, std::string already_read) {
      // Echo what came behind the request, so the client sees it was handed over.
      boost::system::error_code ec;
      // The write must come before the move below, which empties already_read. A write error is
      // left to show up as bytes the client fails to receive.
      asio::write(s, asio::buffer(already_read), ec);
      std::lock_guard lock(mu_);
      handed_.push_back(std::move(already_read));
      // Keeping the stream keeps the connection open after the callback returns; a dropped stream
      // would close under the client before it had finished reading.
      sockets_.push_back(std::move(s));
    });
  }
  void TearDown() override {
    acceptor_.reset();
    // The workers first: a handler still running could hand over one more
    // socket after the clear. The sockets go while their io_context still exists.
    rt_->shutdown();
    {
      std::lock_guard lock(mu_);
      sockets_.clear();
    }
    rt_.reset();
  }
  std::unique_ptr<Runtime> rt_;
  std::unique_ptr<WsAcceptor> acceptor_;
  std::mutex mu_;
  std::vector<std::string> handed_;
  std::vector<http::Stream> sockets_;
};

TEST_F(AcceptorTest, AnUpgradeHandsOverTheSocketWithTheBytesSentBehindTheRequest) {
  auto c = RawWsClient::connect(acceptor_->port(), "behind the request");
  ASSERT_TRUE(c);
  // The same value as in the RFC example above: the raw client has to send that example's key for
  // this literal to match.
  EXPECT_NE(c->response().find("sec-websocket-accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
  // No extension may be agreed to, because the reserved bits of a frame only gain a meaning
  // through one, and the relay tests below expect frames with such bits to be refused.
  EXPECT_EQ(c->response().find("sec-websocket-extensions"), std::string::npos);
  EXPECT_TRUE(c->receive_until("behind the request"));
  // receive_until only shows that the text arrived; equality shows that it came once, with nothing
  // in front or behind.
  EXPECT_EQ(c->pending(), "behind the request");
}

TEST_F(AcceptorTest, RequestsThatAreNoUpgradeAreRefusedAndNeverHandedOver) {
  struct Case {
    std::string request;
    std::string status;
  };
  // Apart from the plain GET, each request is a full upgrade with one thing off: the method, the
  // WebSocket version, or HTTP/1.0 in place of 1.1. A refusal can therefore be put down to that
  // one difference.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
      {"POST / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 405"},
      {"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n\r\n",
       "HTTP/1.1 400"},
      {"GET / HTTP/1.0\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
       "HTTP/1.1 400"},
  };
  for (const auto& k : cases) {
    auto c = RawWsClient::connect_plain(acceptor_->port());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send_raw(k.request));
    EXPECT_TRUE(c->receive_until("\r\n\r\n")) << k.request;
    EXPECT_TRUE(c->pending().starts_with(k.status)) << c->pending();
    // A refusal also ends the connection, so the client isn't left with a socket on which it could
    // try again.
    EXPECT_TRUE(c->wait_eof()) << k.request;
  }
  EXPECT_EQ(acceptor_->refused(), 3u);
  std::lock_guard lock(mu_);
  EXPECT_TRUE(handed_.empty());
}


// ---- connections ----

using test::client_frame;
using test::ServerFrame;

// 1048576 bytes. The limit tests derive their sizes from this value, so changing it moves both
// sides of the boundary together.
constexpr uint64_t kLargest = 1 << 20;
constexpr std::string_view kBinaryNotice = R"(["NOTICE","error: binary messages are not supported"])";

// Called from every SetUp, but the initializer of a function-local static runs once per process,
// so the logger is set up a single time. Debug level is needed because the tests look for DEBUG
// lines in the captured stdout.
void install_logger() {
  static bool done = [] {
    EXPECT_TRUE(log::setup("kavro_relay::relay=debug", false));
    return true;
  }();
  (void)done;
}

// The counters are not part of a relay state and keep their values from one test to the next, so
// tests read this before acting and compare the difference, not the absolute number.
uint64_t dropped(DropReason r) { return relay_counters().dropped(r).load(); }

// A relay on loopback: the test acceptor hands every upgrade to a connection
// task. Each message type's handler only notes that it was reached, unless a
// test puts its own in.
class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_logger();
    auto rt = Runtime::build();
    ASSERT_TRUE(rt.ok());
    rt_ = std::move(rt).value();
    settings_.max_message_size = kLargest;
    // Long enough that an ordinary test is over before one of them matters. Tests about timing
    // shorten the one they need and call remake().
    settings_.timings = {.keep_alive = 10s, .silence = 20s, .flush_limit = 5s, .drain = 2s};
    remake();
    // Builds a handler that records its name and connection number. The name is captured by value
    // since the parameter is gone once the factory returns. Nothing is awaited while the lock is
    // held, so the coroutine can't be suspended with the mutex taken.
    auto note = [this](std::string name) {
      return [this, name](ClientSession& s, ConnectionTasks&, Route&) -> Awaitable<Outcome> {
        std::lock_guard lock(mu_);
        reached_.push_back(name);
        conn_ids_.push_back(s.conn_id);
        co_return Outcome::proceed;
      };
    };
    // The relay state was made from seams_ a few lines up, before these are filled in, and several
    // tests assign a handler later still. The fixture counts on the state seeing such changes up
    // to the time a client connects.
    seams_.req = note("REQ");
    seams_.count = note("COUNT");
    seams_.event = note("EVENT");
    seams_.auth = note("AUTH");
    seams_.neg_open = note("NEG-OPEN");
    seams_.neg_msg = note("NEG-MSG");
    seams_.neg_close = note("NEG-CLOSE");
    // Taken before the acceptor exists, so no connection of this test can be included in it.
    connections_before_ = relay_counters().connections.load();
    // The relay state as it is when the connection comes (a test may make it anew first).
    acceptor_ = std::make_unique<WsAcceptor>(*rt_, [this](http::Stream sock, std::string rest) {
      boost::system::error_code ec;
      const auto remote = sock.remote_endpoint(ec);
      asio::ip::tcp::endpoint peer;
      // The capacity check keeps the memcpy inside peer's storage, and resize() afterwards tells
      // peer how many of the bytes count.
      if (!ec && remote.size() <= peer.capacity()) {
        std::memcpy(peer.data(), remote.data(), remote.size());
        peer.resize(remote.size());
      }
      std::string addr = peer.address().to_string();
      spawn_connection(relay_, std::move(sock), std::move(rest), std::move(addr));
    });
  }

  // Makes the relay state anew from settings_, before any connection.
  void remake() { relay_ = std::make_shared<RelayState>(settings_, *rt_, *scratch_.store, seams_, 4); }

  void TearDown() override {
    // The acceptor goes first so that no further connection can start while the idle wait runs.
    // The runtime goes last, because connections need its threads to finish. The test's clients
    // are locals of its body and already destroyed here, which lets connections that are still
    // open come to their end.
    acceptor_.reset();
    // However each connection ended, none is left and the gauge is back.
    EXPECT_TRUE(relay_->connections.wait_idle(10s));
    EXPECT_EQ(relay_->monitors.connection_count(), 0u);
    EXPECT_EQ(relay_counters().connections.load(), connections_before_);
    rt_.reset();
  }

  std::unique_ptr<RawWsClient> connect(std::string_view behind = {}, int recv_buffer = 0) {
    auto c = RawWsClient::connect(acceptor_->port(), behind, recv_buffer);
    // Reported here, yet the null is still returned; a test that goes on to use the client stops
    // itself with its own ASSERT_TRUE.
    EXPECT_TRUE(c) << "the upgrade failed";
    return c;
  }

  // Sends a binary message and reads up to its NOTICE: everything the relay
  // sent for what came before it, in order (pings skipped).
  std::vector<std::string> round_trip(RawWsClient& c) {
    // This rests on the relay answering a connection's messages in the order it reads them. An
    // empty result thus proves that no text was sent for the earlier messages, but it doesn't wait
    // for answers that other threads give later. A test that sends a binary message of its own
    // must read that NOTICE first, or the loop would take it for the marker's.
    EXPECT_TRUE(c.send_binary("marker"));
    std::vector<std::string> before;
    for (;;) {
      auto text = c.read_text();
      if (!text) {
        ADD_FAILURE() << "no answer to the marker";
        return before;
      }
      if (*text == kBinaryNotice) return before;
      before.push_back(std::move(*text));
    }
  }

  // The close frame's code, after nothing but pings; 0 when none came.
  uint16_t close_code_after_nothing(RawWsClient& c, std::vector<std::string>* others = nullptr) {
    for (;;) {
      auto f = c.read_frame();
      if (!f) return 0;
      if (f->opcode() == 0x9) continue;
      if (f->opcode() == 0x8) return f->close_code();
      // Without a vector, text frames before the close are passed over silently. A test that must
      // rule them out, or check their order, passes one and looks inside.
      if (others) others->push_back(f->payload);
    }
  }

  std::vector<std::string> reached() {
    std::lock_guard lock(mu_);
    return reached_;
  }

  std::unique_ptr<Runtime> rt_;
  // Declared ahead of relay_, which is built on its store, so that it is destroyed after it.
  test::ScratchStore scratch_;
  RelaySettings settings_ = test::default_relay_settings();
  std::shared_ptr<RelayState> relay_;
  Handlers seams_;
  std::unique_ptr<WsAcceptor> acceptor_;
  int64_t connections_before_ = 0;
  std::mutex mu_;
  std::vector<std::string> reached_;
  // Filled together with reached_ under the same lock, so equal indexes belong to the same
  // message.
  std::vector<uint64_t> conn_ids_;
};

TEST_F(RelayTest, ABinaryMessageGetsTheNoticeAndTheConnectionStaysOpen) {
  auto c = connect();
  // The marker is itself a binary message, so each round sends one and waits for its NOTICE. The
  // second and third rounds could not succeed if the first had closed the connection.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(round_trip(*c).empty());
}

TEST_F(RelayTest, BytesSentBehindTheUpgradeRequestAreTheFirstFrames) {
  // The first byte is the FIN bit 0x80 plus the opcode: 0x82 is a whole binary message, 0x81 a
  // whole text message. Both travel in the same bytes as the upgrade request, so they reach the
  // connection through the acceptor's leftover string and not by a read of its own.
  auto c = connect(client_frame(0x82, "one") + client_frame(0x81, "[]"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->read_text(), kBinaryNotice);
  EXPECT_EQ(c->read_text(), R"(["NOTICE","invalid: unknown message type"])");
}

TEST_F(RelayTest, APingComesBackAsAPongWithItsPayloadAlsoBetweenFragments) {
  auto c = connect();
  // 125 bytes is the most a control frame may carry, so this is the upper edge; the empty payload
  // is the lower one.
  const std::string full(125, 'p');
  for (const std::string& payload : {std::string(), std::string("abc"), full}) {
    ASSERT_TRUE(c->send_ping(payload));
    auto f = c->read_frame();
    ASSERT_TRUE(f);
    // FIN plus opcode 0xA, a pong. Server frames must not be masked, which the next check covers.
    EXPECT_EQ(f->first, 0x8A);
    EXPECT_FALSE(f->masked);
    EXPECT_EQ(f->payload, payload);
  }
  // A ping between two fragments is answered at once; the message after its end.
  ASSERT_TRUE(c->send_raw(client_frame(0x01, "[\"RE") + client_frame(0x89, "mid") + client_frame(0x80, "Q\"]")));
  auto pong = c->read_frame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->first, 0x8A);
  EXPECT_EQ(pong->payload, "mid");
  // The fragments join to ["REQ"], whose missing id brings this NOTICE. Had the ping's "mid" been
  // mixed in, or a fragment been parsed alone, the text would differ.
  EXPECT_EQ(c->read_text(), R"(["NOTICE","invalid: REQ requires a subscription id"])");
}

TEST_F(RelayTest, TheClientsCloseIsAnsweredWith1000ThenTheSocketIsShutDown) {
  auto c = connect();
  ASSERT_TRUE(c->send_close(1001));
  auto f = c->read_frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->first, 0x88);
  // The code is two bytes, high one first: 0x03 * 256 + 0xE8 = 1000. The client's own 1001 is not
  // echoed. The explicit length makes the string exactly these two bytes.
  EXPECT_EQ(f->payload, std::string("\x03\xE8", 2));
  EXPECT_TRUE(c->wait_eof());
}

TEST_F(RelayTest, MalformedFramesCloseWithTheirCodeAfterTheLogLine) {
  struct Case {
    std::string name;
    std::string bytes;
    uint16_t code;
    std::string why;  // the text after "dropping a client: "
  };
  const std::string protocol = "it broke the WebSocket protocol: ";
  // In the first byte, 0x80 is FIN, 0x40, 0x20 and 0x10 are the reserved bits, and the low four
  // are the opcode. So 0xC1 is a text frame with RSV1, 0x92 a binary one with RSV3, and 0x09 a
  // ping without FIN. The two fragments hold 524289 and 524288 bytes: each is under the limit, but
  // their sum of 1048577 is one over. In the last case 0xC3 announces a two-byte character and
  // 0x28 can't be its second byte.
  const Case cases[] = {
      {"unmasked", client_frame(0x81, "[]", false), 1002, protocol + "an unmasked frame from a client"},
      {"RSV1", client_frame(0xC1, "[]"), 1002, protocol + "reserved bits set"},
      {"RSV3", client_frame(0x92, "ab"), 1002, protocol + "reserved bits set"},
      {"control over 125", client_frame(0x89, std::string(126, 'x')), 1002, protocol + "a control frame over 125 bytes"},
      {"fragmented control", client_frame(0x09, "x"), 1002, protocol + "a fragmented control frame"},
      {"unknown opcode 3", client_frame(0x83, "x"), 1002, protocol + "an unknown opcode"},
      // Refused from its header, without waiting for the 100000 bytes it announces.
      {"unknown opcode 11", client_frame(0x8B, "", true, 100000), 1002, protocol + "an unknown opcode"},
      {"continuation of nothing", client_frame(0x80, "x"), 1002, protocol + "a continuation of no message"},
      {"new message inside one", client_frame(0x02, "a") + client_frame(0x81, "b"), 1002,
       protocol + "a new message before the last's end"},
      {"announced over the limit", client_frame(0x82, "", true, kLargest + 1), 1009, "it sent a message too big"},
      // Refused while its payload is still coming in.
      {"over the limit and sent", client_frame(0x82, std::string(2 * kLargest, 'z')), 1009,
       "it sent a message too big"},
      {"fragments over the limit",
       client_frame(0x01, std::string(kLargest / 2 + 1, 'a')) + client_frame(0x80, std::string(kLargest / 2, 'a')),
       1009, "it sent a message too big"},
      {"not UTF-8", client_frame(0x81, "[\"\xC3\x28\"]"), 1007, "it sent text that isn't UTF-8"},
  };
  testing::internal::CaptureStdout();
  for (const Case& k : cases) {
    auto c = connect();
    ASSERT_TRUE(c);
    // The result is ignored on purpose: the relay may refuse the frame and close while a large
    // payload is still being written, which can make the send fail in a passing run.
    c->send_raw(k.bytes);
    std::vector<std::string> others;
    EXPECT_EQ(close_code_after_nothing(*c, &others), k.code) << k.name;
    EXPECT_TRUE(others.empty()) << k.name << ": frames before the close";
    EXPECT_TRUE(c->wait_eof()) << k.name;
  }
  // Every case has waited for the end of its stream, and the reason is expected in the log before
  // the close, so the lines must be there by now.
  const std::string log = testing::internal::GetCapturedStdout();
  for (const Case& k : cases) {
    EXPECT_NE(log.find("DEBUG kavro_relay::relay: dropping a client: " + k.why + "\n"), std::string::npos)
        << k.name << "\n"
        << log;
  }
  // A message exactly at the limit is taken.
  auto c = connect();
  // 1048576 bytes pass here while an announced 1048577 was refused above, which pins the limit as
  // inclusive.
  c->send_raw(client_frame(0x82, std::string(kLargest, 'b')));
  EXPECT_EQ(c->read_text(), kBinaryNotice);
}

TEST_F(RelayTest, EachTextMessageReachesOneHandlerOrGetsOneNotice) {
  struct Case {
    std::string text;
    std::string want;  // the handler reached, or the NOTICE's text; empty: neither
  };
  const std::string pad(70000, ' ');  // makes a message long enough for the blocking pool
  // JSON allows whitespace between tokens, so padding changes a message's length and not its
  // meaning. The padded cases therefore expect the same outcomes as their short forms, and show
  // that order is kept when a message takes the longer way.
  const Case cases[] = {
      {R"(["REQ","s",{}])", "REQ"},
      {R"(["COUNT","q",{}])", "COUNT"},
      {R"(["EVENT",{}])", "EVENT"},
      {" \t\n[\"EVENT\",{\"id\":\"x\"}]", "EVENT"},
      {R"(["AUTH",{}])", "AUTH"},
      {R"(["NEG-OPEN","s",{},"61"])", "NEG-OPEN"},
      {R"(["NEG-MSG","s","61"])", "NEG-MSG"},
      {R"(["NEG-CLOSE","s"])", "NEG-CLOSE"},
      {R"(["CLOSE","not open"])", ""},
      {R"({"REQ":1})", "invalid: message must be a JSON array"},
      {"REQ", "invalid: message must be a JSON array"},
      {R"(["REQ","s"] x)", "invalid: message must be a JSON array"},
      {"[]", "invalid: unknown message type"},
      {R"(["req","s"])", "invalid: unknown message type"},
      {R"(["REQ",5])", "invalid: REQ requires a subscription id"},
      {R"(["CLOSE"])", "invalid: CLOSE requires a subscription id"},
      {R"(["EVENT"])", "invalid: EVENT requires an event"},
      {"[\"REQ\",\"s\"," + pad + "{}]", "REQ"},
      {"[\"EVENT\",{}" + pad + "]", "EVENT"},
      {"[\"REQ\"" + pad + ",1]", "invalid: REQ requires a subscription id"},
      {"[" + pad, "invalid: message must be a JSON array"},
  };
  auto c = connect();
  for (const Case& k : cases) {
    // reached_ grows over the whole loop, so only entries past this index belong to the current
    // case. With 3 names before and 4 after, the slice holds the one new name.
    const size_t before = reached().size();
    ASSERT_TRUE(c->send_text(k.text));
    // The marker's answer comes after the message was handled, so reached() below can't be read
    // too early.
    std::vector<std::string> replies = round_trip(*c);
    std::vector<std::string> now = reached();
    std::vector<std::string> handlers(now.begin() + static_cast<long>(before), now.end());
    const std::string shown = k.text.substr(0, 40);
    if (k.want.empty()) {
      EXPECT_TRUE(replies.empty() && handlers.empty()) << shown;
    } else if (k.want.starts_with("invalid:")) {
      EXPECT_EQ(replies, std::vector<std::string>{R"(["NOTICE",")" + k.want + R"("])"}) << shown;
      EXPECT_TRUE(handlers.empty()) << shown;
    } else {
      EXPECT_TRUE(replies.empty()) << shown;
      EXPECT_EQ(handlers, std::vector<std::string>{k.want}) << shown;
    }
  }
}

TEST_F(RelayTest, ConnectionsTakeConsecutiveNumbersAndTheirShards) {
  auto a = connect();
  // Makes sure the first connection is up and has its number before the second one is opened. The
  // marker reaches no handler and so adds nothing to conn_ids_.
  round_trip(*a);
  ASSERT_TRUE(a->send_text(R"(["REQ","a",{}])"));
  round_trip(*a);
  auto b = connect();
  ASSERT_TRUE(b->send_text(R"(["REQ","b",{}])"));
  round_trip(*b);
  std::lock_guard lock(mu_);
  ASSERT_EQ(conn_ids_.size(), 2u);
  EXPECT_EQ(conn_ids_[1], conn_ids_[0] + 1);
  // Neighbouring numbers must fall into different shards, so connections that arrive one after the
  // other don't share a shard's lock.
  EXPECT_NE(&relay_->monitors.shard_of(conn_ids_[0]), &relay_->monitors.shard_of(conn_ids_[1]));
  EXPECT_TRUE(relay_->monitors.has_connection(conn_ids_[0]));
  EXPECT_TRUE(relay_->monitors.has_connection(conn_ids_[1]));
}

TEST_F(RelayTest, TheGaugeComesBackHoweverAConnectionEnds) {
  struct Case {
    std::string name;
    std::function<void(RawWsClient&)> end;
  };
  const Case cases[] = {
      {"close frame", [](RawWsClient& c) { c.send_close(1000); }},
      {"end of stream", [](RawWsClient& c) { c.shutdown_write(); }},
      {"protocol error", [](RawWsClient& c) { c.send_raw(client_frame(0x83, "")); }},
      {"reset",
       [](RawWsClient& c) {
         // Linger switched on with a time of zero makes the later close send a reset in place of
         // an orderly end. The close itself happens when the client is destroyed at the end of the
         // block below.
         linger l{1, 0};
         ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
       }},
  };
  for (const Case& k : cases) {
    {
      auto c = connect();
      // The answer proves the connection is running, and therefore counted, before the gauge is
      // read.
      round_trip(*c);
      EXPECT_EQ(relay_counters().connections.load(), connections_before_ + 1) << k.name;
      // The block ends right after this and destroys the client, so that even a case that leaves
      // the socket open is over before the idle wait.
      k.end(*c);
    }
    EXPECT_TRUE(relay_->connections.wait_idle(10s)) << k.name;
    EXPECT_EQ(relay_counters().connections.load(), connections_before_) << k.name;
  }
}

TEST_F(RelayTest, TheGaugeComesBackWhenTheRunTimeStopsUnderAConnection) {
  // An EVENT whose task never ends by itself.
  seams_.event = [](ClientSession&, ConnectionTasks& tasks, Route&) -> Awaitable<Outcome> {
    // Spawned and not awaited, so the handler returns at once and the connection goes on to answer
    // the marker. The lambda captures nothing, which matters because the closure is a temporary
    // that is gone before the coroutine finishes.
    tasks.events.spawn([]() -> Awaitable<OkAnswer> {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await t.async_wait(asio::use_awaitable);
      co_return OkAnswer{};
    }());
    co_return Outcome::proceed;
  };
  auto c = connect();
  ASSERT_TRUE(c->send_text(R"(["EVENT",{}])"));
  round_trip(*c);
  EXPECT_EQ(relay_counters().connections.load(), connections_before_ + 1);
  // The client is still connected and the event task still waits on its timer, so no ordinary end
  // is coming. The gauge, the active count and the monitor entry must all be given back by the
  // time the runtime's destruction returns.
  acceptor_.reset();
  rt_.reset();
  EXPECT_EQ(relay_counters().connections.load(), connections_before_);
  EXPECT_EQ(relay_->connections.active(), 0u);
  EXPECT_EQ(relay_->monitors.connection_count(), 0u);
}

TEST_F(RelayTest, ASilentClientIsDroppedAtTheFirstTickPastTheSilenceButNotOneAnsweringPings) {
  // Long enough that the talker's thread, on a loaded machine, answers each
  // ping well inside the silence.
  settings_.timings.keep_alive = 1s;
  // With a tick each second, the first tick past two seconds of silence falls between 2 s and 3 s
  // after the last message, which is where the bounds on the measured time come from.
  settings_.timings.silence = 2s;
  remake();
  const uint64_t silent_before = dropped(DropReason::silent);
  testing::internal::CaptureStdout();
  auto quiet = connect();
  auto talker = connect();
  // Taken before the quiet one's last message is sent: the relay's silence
  // counts from when it read that message, which is later than this and
  // earlier than the answer's arrival.
  const auto last = std::chrono::steady_clock::now();
  round_trip(*quiet);
  // The talker answers every ping; the quiet one only reads.
  std::atomic<bool> stop{false};
  // Until it is joined this thread alone uses the talker, so the client needs no lock. The 50 ms
  // read limit lets the loop notice stop soon even if no frame arrives.
  std::thread answering([&] {
    while (!stop) {
      auto f = talker->read_frame(50ms);
      if (f && f->opcode() == 0x9) talker->send_pong(f->payload);
    }
  });
  int pings = 0;
  uint16_t code = 0;
  for (;;) {
    auto f = quiet->read_frame(10s);
    if (!f) break;
    if (f->opcode() == 0x9) ++pings;
    if (f->opcode() == 0x8) {
      code = f->close_code();
      break;
    }
  }
  const auto after = std::chrono::steady_clock::now() - last;
  // Longer than the silence limit, so the talker, which sends nothing but pongs, can only survive
  // this if pongs count as a sign of life.
  std::this_thread::sleep_for(3s);
  stop = true;
  answering.join();
  const bool talker_kept = !talker->eof();
  const std::vector<std::string> talker_answers = round_trip(*talker);
  // Checked once the capture ends, so that a failure's message is seen.
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(code, 1000);
  EXPECT_GE(pings, 1);
  // Between the silence and one tick more (with room for a slow machine).
  EXPECT_GE(after, 2s);
  EXPECT_LT(after, 3s + 2s);
  EXPECT_TRUE(talker_kept);
  EXPECT_TRUE(talker_answers.empty()) << talker_answers.size() << " answers before the marker";
  EXPECT_EQ(dropped(DropReason::silent), silent_before + 1);
  EXPECT_NE(log.find("dropping a client that went silent\n"), std::string::npos);
}

TEST_F(RelayTest, AClientThatNeverReadsIsDroppedAsStalledOnceTheFlushLimitPasses) {
  settings_.timings.flush_limit = 300ms;
  remake();
  seams_.req = [](ClientSession& s, ConnectionTasks&, Route&) -> Awaitable<Outcome> {
    // Far more than the two sockets' buffers hold.
    co_return co_await send_message(s, std::string(32 << 20, 'x'));
  };
  const uint64_t stalled_before = dropped(DropReason::stalled);
  testing::internal::CaptureStdout();
  auto c = connect({}, 4096);
  // The connection must be counted before the wait below starts. Otherwise the gauge would still
  // equal its old value and the loop would end at once, before anything had stalled.
  round_trip(*c);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(c->send_text(R"(["REQ","big",{}])"));
  auto deadline = start + 20s;
  while (relay_counters().connections.load() != connections_before_ && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  // A drop earlier than the flush limit would cut off clients that are merely slow.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(relay_counters().connections.load(), connections_before_);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(dropped(DropReason::stalled), stalled_before + 1);
  EXPECT_NE(log.find("dropping a client that stopped reading\n"), std::string::npos) << log;
}

TEST_F(RelayTest, AnOkIsCountedUnderItsLabelAsItIsSent) {
  // The EVENT's id picks the answer sent at once.
  seams_.event = [](ClientSession& s, ConnectionTasks&, Route& r) -> Awaitable<Outcome> {
    // Takes the first member of the event object whatever its name, so the messages of this test
    // must put the id first.
    const std::string id = r.message.as_array()[1].as_object()[0].value.as_string();
    OkAnswer a = OkAnswer::accept(id);
    if (id == "dup") a = OkAnswer::accept(id, {Reason::duplicate, "duplicate: already have this event"});
    if (id == "bad") a = OkAnswer::refuse(id, {Reason::invalid, "invalid: bad signature"});
    if (id == "err") a = OkAnswer::refuse(id, {Reason::error, "error: failed to store event"});
    if (id == "shadow") {
      a = OkAnswer::refuse(id, {Reason::auth_required, "auth-required: nope"});
      a.shadow_rejected = true;  // labelled apart, and no AUTH challenge after it
    }
    co_return co_await send_ok(s, a);
  };
  struct Case {
    std::string id;
    EventResult label;
    std::string ok;
  };
  const Case cases[] = {
      {"new", EventResult::accepted, R"(["OK","new",true,""])"},
      {"dup", EventResult::duplicate, R"(["OK","dup",true,"duplicate: already have this event"])"},
      {"bad", EventResult::rejected, R"(["OK","bad",false,"invalid: bad signature"])"},
      {"err", EventResult::failed, R"(["OK","err",false,"error: failed to store event"])"},
      {"shadow", EventResult::shadow_rejected, R"(["OK","shadow",false,"auth-required: nope"])"},
  };
  auto c = connect();
  for (const Case& k : cases) {
    // Read per label, so an answer counted under a neighbouring label, such as a shadow rejection
    // under rejected, leaves this one unchanged and fails the case.
    const uint64_t before = relay_counters().event(k.label).load();
    ASSERT_TRUE(c->send_text(R"(["EVENT",{"id":")" + k.id + R"("}])"));
    EXPECT_EQ(round_trip(*c), std::vector<std::string>{k.ok}) << k.id;
    EXPECT_EQ(relay_counters().event(k.label).load(), before + 1) << k.id;
  }
}

TEST_F(RelayTest, ACountIsAnsweredWithItsCountOrClosedWithWhy) {
  // The query id picks the outcome.
  seams_.count = [](ClientSession& s, ConnectionTasks&, Route& r) -> Awaitable<Outcome> {
    const std::string id = r.message.as_array()[1].as_string();
    // The default outcome, a plain count without a sketch; the ids below replace it.
    Result<CountResult> outcome = CountResult{5, std::nullopt};
    if (id == "hll") {
      Hll h;
      uint8_t key[32] = {};
      key[9] = 0x01;
      h.add(key, 8);
      outcome = CountResult{1, h};
    }
    if (id == "big") outcome = TooExpensive::into_error();
    if (id == "broken") outcome = Error("the walk failed", Error("disk gone"));
    co_return co_await answer_count(s, id, std::move(outcome));
  };
  auto c = connect();
  ASSERT_TRUE(c->send_text(R"(["COUNT","plain",{}])"));
  EXPECT_EQ(round_trip(*c), std::vector<std::string>{R"(["COUNT","plain",{"count":5}])"});

  ASSERT_TRUE(c->send_text(R"(["COUNT","hll",{}])"));
  auto replies = round_trip(*c);
  ASSERT_EQ(replies.size(), 1u);
  const std::string head = R"(["COUNT","hll",{"count":1,"hll":")";
  EXPECT_TRUE(replies[0].starts_with(head)) << replies[0];
  // After the head come 512 characters of sketch and then the three that close the string, the
  // object and the array.
  EXPECT_EQ(replies[0].size(), head.size() + 512 + 3);

  const uint64_t refused = relay_counters().counts_refused.load();
  ASSERT_TRUE(c->send_text(R"(["COUNT","big",{}])"));
  EXPECT_EQ(round_trip(*c), std::vector<std::string>{R"(["CLOSED","big","unsupported: too expensive to count"])"});
  EXPECT_EQ(relay_counters().counts_refused.load(), refused + 1);

  const uint64_t failed = relay_counters().error(ErrorSource::query).load();
  testing::internal::CaptureStdout();
  ASSERT_TRUE(c->send_text(R"(["COUNT","broken",{}])"));
  EXPECT_EQ(round_trip(*c), std::vector<std::string>{R"(["CLOSED","broken","error: count failed"])"});
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(relay_counters().error(ErrorSource::query).load(), failed + 1);
  // The log gets the whole chain of causes, outer one first, while the client was told only that
  // the count failed.
  EXPECT_NE(log.find("ERROR kavro_relay::relay: count failed: the walk failed: disk gone\n"), std::string::npos) << log;
}

// An EVENT handler whose answers come later from plain threads, as the
// intake's will.
class OwedOksTest : public RelayTest {
 protected:
  void SetUp() override {
    RelayTest::SetUp();
    // Replaces the recording handler the base SetUp put in, so the base must run first. Raising
    // owed_oks marks the answer as outstanding, and holding the queue by shared_ptr lets a test
    // push an answer even after the connection has ended.
    seams_.event = [this](ClientSession& s, ConnectionTasks&, Route& r) -> Awaitable<Outcome> {
      ++s.owed_oks;
      std::lock_guard lock(owed_mu_);
      owed_.emplace_back(s.oks, r.message.as_array()[1].as_object()[0].value.as_string());
      co_return Outcome::proceed;
    };
  }
  // Answers the oldest owed EVENTs, from a plain thread.
  void answer(size_t n) {
    // The entries are moved out under the lock and answered without it, so handlers can add new
    // ones meanwhile. n must not exceed owed(). The join means the answers are in their queues
    // when this returns.
    std::vector<std::pair<std::shared_ptr<OkQueue>, std::string>> take;
    {
      std::lock_guard lock(owed_mu_);
      take.assign(owed_.begin(), owed_.begin() + static_cast<long>(n));
      owed_.erase(owed_.begin(), owed_.begin() + static_cast<long>(n));
    }
    std::thread([take] {
      for (auto& [q, id] : take) push_ok(*q, OkAnswer::accept(id));
    }).join();
  }
  size_t owed() {
    std::lock_guard lock(owed_mu_);
    return owed_.size();
  }
  static std::string event(int i) { return R"(["EVENT",{"id":"e)" + std::to_string(i) + R"("}])"; }
  static std::string ok(int i) { return R"(["OK","e)" + std::to_string(i) + R"(",true,""])"; }

  std::mutex owed_mu_;
  std::vector<std::pair<std::shared_ptr<OkQueue>, std::string>> owed_;
};

TEST_F(OwedOksTest, ReadingStopsAt64OwedOksAndResumesWhenOneGoesOut) {
  auto c = connect();
  std::string burst;
  for (int i = 0; i < 64; ++i) burst += client_frame(0x81, event(i));
  // Behind the 64: a binary message that stays unread while they are owed.
  burst += client_frame(0x82, "after");
  // One send for the 64 events and the binary message, so the latter is already on its way when
  // the limit is reached and only the relay's refusal to read on can hold it back.
  ASSERT_TRUE(c->send_raw(burst));
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (owed() < 64 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(owed(), 64u);
  EXPECT_FALSE(c->read_text(300ms)) << "read past the 64 owed OKs";
  // Brings the number owed from 64 to 63. The OK goes out first, then reading resumes and reaches
  // the binary message, whose NOTICE must come although 63 are still owed.
  answer(1);
  EXPECT_EQ(c->read_text(), ok(0));
  EXPECT_EQ(c->read_text(), kBinaryNotice);
  answer(63);
  for (int i = 1; i < 64; ++i) EXPECT_EQ(c->read_text(), ok(i));
  EXPECT_TRUE(round_trip(*c).empty());
}

TEST_F(OwedOksTest, AnEventInProgressKeepsASilentClientButNotForever) {
  settings_.timings.keep_alive = 100ms;
  settings_.timings.silence = 200ms;
  remake();
  auto c = connect();
  ASSERT_TRUE(c->send_text(event(1)));
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (owed() < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // Well past the silence: pings, no close.
  const auto until = std::chrono::steady_clock::now() + 700ms;
  while (std::chrono::steady_clock::now() < until) {
    auto f = c->read_frame(50ms);
    if (f) {
      EXPECT_EQ(f->opcode(), 0x9);
    }
  }
  EXPECT_FALSE(c->eof());
  answer(1);
  EXPECT_EQ(c->read_text(), ok(1));
  // Once the answer is out nothing is owed any more, so the silence rule applies again and the
  // still silent client is closed.
  EXPECT_EQ(close_code_after_nothing(*c), 1000);
}

TEST_F(OwedOksTest, TheShutdownDrainSendsTheOwedOksBeforeTheCloseFrame) {
  auto c = connect();
  auto idle = connect();
  // Both connections must be up before the cancel, or a late one would test something else.
  round_trip(*idle);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c->send_text(event(i)));
  EXPECT_TRUE(round_trip(*c).empty());
  ASSERT_EQ(owed(), 3u);
  relay_->shutdown.cancel();
  // A connection that is owed nothing closes at once.
  EXPECT_EQ(close_code_after_nothing(*idle), 1000);
  // Gives a connection that wrongly ignored its owed OKs time to close, in which case before_close
  // would come back without them.
  std::this_thread::sleep_for(100ms);
  answer(3);
  std::vector<std::string> before_close;
  EXPECT_EQ(close_code_after_nothing(*c, &before_close), 1000);
  EXPECT_EQ(before_close, (std::vector<std::string>{ok(0), ok(1), ok(2)}));
  EXPECT_TRUE(c->wait_eof());
}

TEST_F(OwedOksTest, TheShutdownDrainGivesUpAtItsLimit) {
  // The opposite of the test above: the OK stays owed, so the close has to come from the drain
  // limit, and not before it.
  settings_.timings.drain = 300ms;
  remake();
  auto c = connect();
  ASSERT_TRUE(c->send_text(event(7)));
  EXPECT_TRUE(round_trip(*c).empty());
  const auto start = std::chrono::steady_clock::now();
  relay_->shutdown.cancel();
  EXPECT_EQ(close_code_after_nothing(*c), 1000);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  answer(1);  // too late: nobody takes it
}

// A REQ handler that opens a subscription the way the REQ handling will, so
// that the test can play the live threads.
class LiveTest : public RelayTest {
 protected:
  void SetUp() override {
    RelayTest::SetUp();
    seams_.req = [this](ClientSession& s, ConnectionTasks&, Route& r) -> Awaitable<Outcome> {
      const std::string id = r.message.as_array()[1].as_string();
      // A new pointer for each REQ, even under an id used before. Notices carry this pointer,
      // which is how one for an earlier registration can be told from one for the current.
      auto identity = std::make_shared<const std::string>(id);
      // try_emplace leaves an existing entry alone, so without this a repeated REQ would keep the
      // old identity and cancel token.
      s.subscriptions.erase(id);
      auto [it, fresh] = s.subscriptions.try_emplace(id, identity, s.cancel.child());
      // A stored notice with a sequence number below 100 counts as covered by the query already;
      // 100 itself is new.
      it->second.boundary = 100;
      if (id.starts_with("held")) it->second.held.emplace();
      s.relay->monitors.register_subscription(s.conn_id, identity, {}, Visibility{});
      std::lock_guard lock(live_mu_);
      conn_id_ = s.conn_id;
      identities_[id] = identity;
      // Kept outside the session so that a test can still ask whether the query was cancelled
      // after the subscription is gone.
      tokens_[id] = it->second.cancel.token();
      co_return Outcome::proceed;
    };
  }
  // What a live thread reaches of the connection.
  template <typename F>
  void as_live_thread(F f) {
    // Capturing by reference is fine because the join comes before the return. The entry given to
    // f may be used only inside it, while the shard's lock is held. at() throws if the connection
    // isn't registered, so a test must have had a REQ answered first.
    std::thread([&] {
      MonitorShard& shard = relay_->monitors.shard_of(conn_id_);
      MutexLock lock(shard.mu);
      f(shard.index.connections().at(conn_id_));
    }).join();
  }
  LiveNotice notice(const std::string& id, bool stored, uint64_t seq, std::string json) {
    std::lock_guard lock(live_mu_);
    return LiveNotice{stored, seq, identities_.at(id), std::make_shared<const std::string>(std::move(json))};
  }
  void push(const ConnectionEntry& e, LiveNotice n) {
    // Counted before it is pushed, so that the connection can't take the notice and lower the
    // counter ahead of this increment.
    e.inbox->counter().fetch_add(1);
    e.inbox->push(std::move(n));
  }

  std::mutex live_mu_;
  uint64_t conn_id_ = 0;
  std::map<std::string, std::shared_ptr<const std::string>> identities_;
  std::map<std::string, CancelToken> tokens_;
};

TEST_F(LiveTest, LiveNoticesReachOnlyTheirOwnRegistrationAndOnlyPastTheBoundary) {
  auto c = connect();
  ASSERT_TRUE(c->send_text(R"(["REQ","sub",{}])"));
  round_trip(*c);
  // Built now so that it holds the first registration's identity; after the second REQ, notice()
  // would look up the new one.
  LiveNotice stale = notice("sub", false, 0, R"({"old":true})");
  // The REQ again: a new registration under the same id.
  ASSERT_TRUE(c->send_text(R"(["REQ","sub",{}])"));
  round_trip(*c);
  as_live_thread([&](const ConnectionEntry& e) {
    push(e, stale);
    push(e, notice("sub", true, 99, R"({"covered":true})"));
    push(e, notice("sub", true, 100, R"({"seq":100})"));
    push(e, notice("sub", false, 0, R"({"ephemeral":true})"));
  });
  // Of the four pushed, two arrive. The stale one has another identity and 99 lies below the
  // boundary of 100. The ephemeral one isn't stored, so its sequence number of 0 is not held
  // against it.
  EXPECT_EQ(c->read_text(), R"(["EVENT","sub",{"seq":100}])");
  EXPECT_EQ(c->read_text(), R"(["EVENT","sub",{"ephemeral":true}])");
  EXPECT_TRUE(round_trip(*c).empty());
  // Read under the shard's lock, as a live thread would: the connection drops
  // its inbox only after taking that lock to leave the index, which orders the
  // read before the free (the client's close alone orders nothing TSan can see).
  as_live_thread([](const ConnectionEntry& e) { EXPECT_EQ(e.inbox->counter().load(), 0u); });
}

TEST_F(LiveTest, FramesALiveThreadAppendsGoOutOnItsFlushRequest) {
  auto c = connect();
  ASSERT_TRUE(c->send_text(R"(["REQ","sub",{}])"));
  round_trip(*c);
  as_live_thread([](const ConnectionEntry& e) {
    // This goes straight into the connection's outgoing frames and not through the inbox, so
    // nothing checks it against a subscription. The flush request that follows is what gets it
    // sent without the client having to say anything.
    e.outgoing->append_text(R"(["NOTICE","from a live thread"])");
    e.outgoing->request_flush();
  });
  EXPECT_EQ(c->read_text(), R"(["NOTICE","from a live thread"])");
}

TEST_F(LiveTest, TooManyHeldNoticesCloseTheSubscription) {
  auto c = connect();
  ASSERT_TRUE(c->send_text(R"(["REQ","held",{}])"));
  round_trip(*c);
  CancelToken token;
  {
    std::lock_guard lock(live_mu_);
    token = tokens_.at("held");
  }
  as_live_thread([&](const ConnectionEntry& e) {
    // 16385 notices, one more than 16384. Their sequence number of 200 is past the boundary, so
    // none can be discarded as covered before it is held.
    for (int i = 0; i <= 16384; ++i) push(e, notice("held", true, 200, "{}"));
  });
  EXPECT_EQ(c->read_text(),
            R"(["CLOSED","held","error: too many new events arrived while the query ran; ask again"])");
  // The CLOSED is the only answer: none of the held events may follow it.
  EXPECT_TRUE(round_trip(*c).empty());
  EXPECT_TRUE(token.is_cancelled());
  // Unregistered from the shard too.
  as_live_thread([](const ConnectionEntry& e) { EXPECT_EQ(e.subscriptions.count("held"), 0u); });
}

TEST_F(LiveTest, CloseRemovesTheSubscriptionAndCancelsItsQuery) {
  auto c = connect();
  ASSERT_TRUE(c->send_text(R"(["REQ","sub",{}])"));
  // Sent without waiting for the REQ to be handled, since a connection takes its messages in
  // order.
  ASSERT_TRUE(c->send_text(R"(["CLOSE","sub"])"));
  EXPECT_TRUE(round_trip(*c).empty());
  // Still held while the callback below runs on another thread, so that callback must not call
  // notice(), which takes the same mutex.
  std::lock_guard lock(live_mu_);
  EXPECT_TRUE(tokens_.at("sub").is_cancelled());
  as_live_thread([](const ConnectionEntry& e) { EXPECT_TRUE(e.subscriptions.empty()); });
}

TEST_F(LiveTest, AClientTheLiveThreadsGaveUpOnIsDroppedAsBehind) {
  const uint64_t before = dropped(DropReason::behind);
  testing::internal::CaptureStdout();
  auto c = connect();
  ASSERT_TRUE(c->send_text(R"(["REQ","sub",{}])"));
  round_trip(*c);
  // The flag alone is set, with no notice pushed, so the connection has to act on it even with an
  // empty inbox.
  as_live_thread([](const ConnectionEntry& e) { e.inbox->set_flag(); });
  EXPECT_EQ(close_code_after_nothing(*c), 1000);
  EXPECT_TRUE(c->wait_eof());
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(dropped(DropReason::behind), before + 1);
  EXPECT_NE(log.find("dropping a client that fell too far behind\n"), std::string::npos);
}

TEST_F(RelayTest, TheStrictWsClientGetsEveryAnswerItWaitsFor) {
  // Runs an outside client in Node against the same acceptor. It is told the size limit so that
  // its "too big" scenario fits the relay's setting.
  const test::ScriptRun run =
      test::run_e2e_script("ws_client.mjs " + std::to_string(acceptor_->port()) + " " + std::to_string(kLargest), "ws");
  KAVRO_REQUIRE_SCRIPT_RAN(run);
  EXPECT_EQ(run.status, 0) << run.out;
  const std::vector<std::string> scenarios = {"handshake", "text",       "binary",  "ping",
                                              "fragmented", "close 1001", "too big", "not utf-8"};
  // The exit status wouldn't reveal a scenario that was left out, so each must have printed its
  // own ok line.
  for (const std::string& name : scenarios) {
    EXPECT_NE(run.out.find("ok " + name + "\n"), std::string::npos) << run.out;
  }
  EXPECT_EQ(run.out.find("fail "), std::string::npos) << run.out;
}

}  // namespace
}  // namespace kavro
