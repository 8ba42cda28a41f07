// A test server for WebSocket upgrades: the relay's HTTP server on 127.0.0.1
// with one route, GET "/", that hands every request the upgrade check takes to
// `on_upgrade` with the socket and the bytes read past the request. A request
// that is no upgrade gets 400, other methods and paths the router's answers;
// every connection that is not upgraded is closed after its answer.
// Never part of the relay binary.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/error.h"
#include "http/http.h"
#include "runtime/asio.h"

namespace kavro::test {

// base64(SHA-1(key + the RFC 6455 GUID)).
std::string websocket_accept(std::string_view key);

class WsAcceptor {
 public:
  // Called on the new socket's own strand, which the socket's executor is.
  using OnUpgrade = std::function<void(http::Stream socket, std::string already_read)>;

  WsAcceptor(Runtime& rt, OnUpgrade on_upgrade);
  // The same on a unix socket at `unix_path` (connections have no peer).
  WsAcceptor(Runtime& rt, OnUpgrade on_upgrade, const std::string& unix_path);
  // Stops accepting and closes the connections that are not upgraded.
  ~WsAcceptor();
  WsAcceptor(const WsAcceptor&) = delete;
  WsAcceptor& operator=(const WsAcceptor&) = delete;

  uint16_t port() const { return port_; }  // 0 on a unix socket
  // Requests to "/" that were no upgrade.
  uint64_t refused() const { return shared_->refused.load(); }

  // What the server's handlers share with the acceptor.
  struct Shared {
    OnUpgrade on_upgrade;
    std::atomic<uint64_t> refused{0};
  };

 private:
  std::shared_ptr<Shared> shared_;
  CancelToken stop_;
  void serve(Runtime& rt);
  std::unique_ptr<http::Listener> listener_;
  std::future<Status> served_;
  uint16_t port_ = 0;
};

}  // namespace kavro::test
