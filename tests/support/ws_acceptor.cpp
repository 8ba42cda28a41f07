/*
 * Serves one WebSocket route over TCP loopback or a unix socket and passes upgraded sockets to a
 * callback. Both constructors store the callback, bind a listener and then call serve, which
 * starts the HTTP server as a coroutine and keeps its future. The request handlers share the
 * callback and the refusal count with the acceptor through shared_. Destruction cancels stop_ and
 * waits for that future.
 */
#include "support/ws_acceptor.h"

#include <boost/asio/use_future.hpp>

#include "http/http.h"
#include "relay/protocol/connection.h"
#include "relay/ws/upgrade.h"

namespace kavro::test {

std::string websocket_accept(std::string_view key) { return accept_key(key); }

WsAcceptor::WsAcceptor(Runtime& rt, OnUpgrade on_upgrade) : shared_(std::make_shared<Shared>()) {
  shared_->on_upgrade = std::move(on_upgrade);
  auto bind = [&rt]() -> Awaitable<std::optional<asio::ip::tcp::acceptor>> {
    auto bound = co_await http::bind_listener(rt, "127.0.0.1:0");
    if (!bound) co_return std::nullopt;
    co_return std::move(bound).value();
  };
  // The constructor blocks until the bind has run on the runtime, so it must not be called from a
  // runtime thread.
  auto bound = asio::co_spawn(io_context(rt), bind, asio::use_future).get();
  if (!bound) invariant_failed("the test acceptor couldn't listen on 127.0.0.1");
  // Port 0 let the system choose, so the real number has to be read back before the acceptor is
  // moved into the listener.
  port_ = bound->local_endpoint().port();
  listener_ = http::tcp_listener(std::move(*bound));
  serve(rt);
}

WsAcceptor::WsAcceptor(Runtime& rt, OnUpgrade on_upgrade, const std::string& unix_path)
    : shared_(std::make_shared<Shared>()) {
  shared_->on_upgrade = std::move(on_upgrade);
  auto bound = http::bind_unix_listener(rt, unix_path);
  if (!bound) {
    const std::string why = "the test acceptor couldn't listen on " + unix_path + ": " + bound.error().message();
    invariant_failed(why.c_str());
  }
  listener_ = http::unix_listener(std::move(bound).value());
  serve(rt);
}

void WsAcceptor::serve(Runtime& rt) {
  auto router = std::make_shared<http::Router>();
  // The handler holds shared_ and not this, so the callback and the counter live as long as any
  // handler does.
  router->route("/", "GET", [shared = shared_](http::Request request) -> Awaitable<http::Response> {
    if (auto upgrade = ws_upgrade(request)) {
      co_return switching_protocols(*upgrade, [shared](http::TakenOver taken) {
        shared->on_upgrade(std::move(taken.socket), std::move(taken.already_read));
      });
    }
    ++shared->refused;
    http::Response refusal;
    refusal.status = 400;
    co_return refusal;
  });
  // A connection that is not upgraded ends with its first answer.
  router->layer([](http::Handler inner) -> http::Handler {
    return [inner = std::move(inner)](http::Request request) -> Awaitable<http::Response> {
      http::Response r = co_await inner(std::move(request));
      // A 101 answer must keep its own connection header for the upgrade, so only other statuses
      // get close.
      if (r.status != 101) r.headers.push_back({"connection", "close"});
      co_return r;
    };
  });
  http::ServeOptions options;
  options.graceful = stop_;
  served_ = asio::co_spawn(io_context(rt), http::serve(*listener_, std::move(router), std::move(options)),
                           asio::use_future);
}

WsAcceptor::~WsAcceptor() {
  stop_.cancel();
  // The server works on *listener_ by reference, so the members may go only after it has ended.
  // wait() leaves the returned status unread.
  served_.wait();
}

}  // namespace kavro::test
