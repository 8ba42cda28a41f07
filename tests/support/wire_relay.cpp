#include "support/wire_relay.h"

#include <gtest/gtest.h>

#include "relay/ws/connection.h"
#include "runtime/asio.h"

namespace kavro::test {

using namespace std::chrono_literals;

WireRelay::WireRelay() {
  auto rt = Runtime::build();
  EXPECT_TRUE(rt.ok());
  rt_ = std::move(rt).value();
  relay_ = std::make_shared<RelayState>(*rt_, 1);
  relay_->timings = {.keep_alive = 10s, .silence = 30s, .flush_limit = 5s, .drain = 2s};
  relay_->seams = &seams_;
}

WireRelay::~WireRelay() {
  permits_.clear();
  acceptor_.reset();
  EXPECT_TRUE(relay_->connections.wait_idle(10s));
  rt_.reset();
}

void WireRelay::listen() {
  acceptor_ = std::make_unique<WsAcceptor>(*rt_, [relay = relay_](asio::ip::tcp::socket sock, std::string rest) {
    spawn_connection(relay, std::move(sock), std::move(rest), "127.0.0.1");
  });
}

std::unique_ptr<RawWsClient> WireRelay::connect() {
  auto c = RawWsClient::connect(acceptor_->port());
  EXPECT_TRUE(c) << "the upgrade failed";
  return c;
}

void WireRelay::hold_permits() {
  while (true) {
    SemaphorePermit p = relay_->queries.try_acquire();
    if (!p.held()) break;
    permits_.push_back(std::move(p));
  }
}

std::vector<std::string> send_and_mark(RawWsClient& c, std::string_view text) {
  EXPECT_TRUE(c.send_text(text));
  EXPECT_TRUE(c.send_binary("marker"));
  std::vector<std::string> before;
  while (auto t = c.read_text()) {
    if (*t == kMarkerNotice) return before;
    before.push_back(std::move(*t));
  }
  ADD_FAILURE() << "no answer to the marker";
  return before;
}

}  // namespace kavro::test
