/*
 * Tests the WebSocket test acceptor over real TCP connections. The fixture starts a runtime and an
 * acceptor whose handler echoes the bytes that came behind the request, then records them and
 * keeps the socket. The tests connect raw clients to the acceptor's port and check both ends: what
 * the client receives and what the handler recorded.
 */
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "runtime/asio.h"
#include "support/raw_ws_client.h"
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

class AcceptorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = Runtime::build();
    // If this fails, gtest skips the test body but still runs TearDown, where resetting the null
    // pointers does nothing.
    ASSERT_TRUE(rt.ok());
    rt_ = std::move(rt).value();
    acceptor_ = std::make_unique<WsAcceptor>(*rt_, [this](asio::ip::tcp::socket s, std::string already_read) {
      // Echo what came behind the request, so the client sees it was handed over.
      boost::system::error_code ec;
      // Must come before the move below, which empties the buffer; a write error lands in ec
      // instead of throwing.
      asio::write(s, asio::buffer(already_read), ec);
      std::lock_guard lock(mu_);
      handed_.push_back(std::move(already_read));
      // Kept because destroying the socket would close the connection.
      sockets_.push_back(std::move(s));
    });
  }
  void TearDown() override {
    // The acceptor goes first since it uses the runtime and its handler fills sockets_; the
    // sockets go before the runtime they were made on.
    acceptor_.reset();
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
  std::vector<asio::ip::tcp::socket> sockets_;
};

TEST_F(AcceptorTest, AnUpgradeHandsOverTheSocketWithTheBytesSentBehindTheRequest) {
  auto c = RawWsClient::connect(acceptor_->port(), "behind the request");
  ASSERT_TRUE(c);
  EXPECT_NE(c->response().find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
  EXPECT_EQ(c->response().find("Sec-WebSocket-Extensions"), std::string::npos);
  EXPECT_TRUE(c->receive_until("behind the request"));
  EXPECT_EQ(c->pending(), "behind the request");
}

TEST_F(AcceptorTest, RequestsThatAreNoUpgradeAreRefusedAndNeverHandedOver) {
  struct Case {
    std::string request;
    std::string status;
  };
  // In order: no upgrade headers, POST instead of GET, version 8 instead of 13, and a key of 5
  // decoded bytes where 16 are required.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
      {"POST / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 400"},
      {"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n\r\n",
       "HTTP/1.1 426"},
      {"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Key: c2hvcnQ=\r\nSec-WebSocket-Version: 13\r\n\r\n",
       "HTTP/1.1 400"},
  };
  for (const auto& k : cases) {
    auto c = RawWsClient::connect_plain(acceptor_->port());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send_raw(k.request));
    EXPECT_TRUE(c->receive_until("\r\n\r\n")) << k.request;
    EXPECT_TRUE(c->pending().starts_with(k.status)) << c->pending();
    // Waiting for the close means each refusal is complete before handed_ is checked.
    EXPECT_TRUE(c->wait_eof()) << k.request;
  }
  std::lock_guard lock(mu_);
  EXPECT_TRUE(handed_.empty());
}

}  // namespace
}  // namespace kavro
