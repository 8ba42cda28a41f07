/*
 * Runs a relay behind a test acceptor, so that a test can talk to it over a real socket. The
 * acceptor is made first because its port may go into the settings; the relay state follows and
 * reaches the acceptor's callback through the promise made_. Connections then run on the runtime
 * until the destructor takes the parts down in order. exchange drives one client and tells by a
 * marker message when the relay has answered.
 */
#include "support/wire_relay.h"

#include <gtest/gtest.h>

#include <chrono>
#include <span>
#include <utility>

#include "relay/protocol/checks.h"
#include "relay/protocol/connection.h"
#include "relay/session/messages.h"
#include "relay/session/send.h"

namespace kavro::test {

using namespace std::chrono_literals;

WireRelay::WireRelay(const Adjust& adjust, Store* store) {
  auto rt = Runtime::build();
  if (!rt.ok()) {
    ADD_FAILURE() << "no runtime: " << rt.error().message();
    std::abort();
  }
  rt_ = std::move(rt).value();
  acceptor_ = std::make_unique<WsAcceptor>(
      *rt_, [made = made_.get_future().share()](http::Stream sock, std::string rest) {
        spawn_connection(made.get(), std::move(sock), std::move(rest), "127.0.0.1");
      });
  RelaySettings settings = default_relay_settings();
  settings.timings = {.keep_alive = 10s, .silence = 20s, .flush_limit = 5s, .drain = 2s};
  settings.auth_kinds = std::make_shared<const std::vector<uint16_t>>(std::vector<uint16_t>{4});
  if (adjust) adjust(settings, acceptor_->port());
  if (store == nullptr) store = scratch_.emplace().store.get();
  relay_ = std::make_shared<RelayState>(std::move(settings), *rt_, *store, handlers, 2);
  made_.set_value(relay_);
}

WireRelay::~WireRelay() {
  // The order matters: with the acceptor gone no connection can be added, so the wait for idle can
  // finish. The runtime goes next, while relay_ is still held.
  acceptor_.reset();
  EXPECT_TRUE(relay_->connections.wait_idle(10s));
  rt_.reset();
}

std::unique_ptr<RawWsClient> WireRelay::connect() const {
  auto c = RawWsClient::connect(acceptor_->port());
  EXPECT_TRUE(c) << "the upgrade failed";
  return c;
}

Handlers::Handler WireRelay::access_checked_req() {
  return [](ClientSession& s, ConnectionTasks&, Route& r) -> Awaitable<Outcome> {
    // The message must be an array with a string id as its second item; the filters are the items
    // from the third on.
    const auto& items = r.message.as_array();
    const std::string id = items[1].as_string();
    auto filters = check_filters(*s.relay, std::span(items).subspan(2));
    if (!filters) co_return co_await send_reason(s, "CLOSED", id, filters.error().message());
    // The first refused filter ends the whole request, so a client gets either one refusal or
    // EOSE.
    for (const Filter& f : *filters) {
      if (auto refused = access_verdict(*s.relay->settings.auth_kinds, f, s.authed))
        co_return co_await refuse_access(s, id, *refused);
    }
    co_return co_await send_message(s, encode_pair("EOSE", id));
  };
}

std::vector<std::string> exchange(RawWsClient& c, std::string_view text) {
  if (!text.empty()) {
    EXPECT_TRUE(c.send_text(text));
  }
  // The marker goes out after the text, so its notice closes the list of answers. Frames that the
  // relay sends after the notice stay unread for a later call.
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
