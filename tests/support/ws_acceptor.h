// A minimal WebSocket upgrade for tests: listens on 127.0.0.1, reads each
// HTTP/1.1 request with Beast's parser, answers a valid upgrade with 101 and the
// Sec-WebSocket-Accept value (no extension is ever agreed), and hands the socket
// with the bytes read past the request to `on_upgrade`. A request that is no
// valid upgrade gets 400 (426 for another WebSocket version) and is closed.
// Never part of the relay binary.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/asio.h"

namespace kavro::test {

// base64(SHA-1(key + the RFC 6455 GUID)).
std::string websocket_accept(std::string_view key);

class WsAcceptor {
 public:
  // Called on the new socket's own strand, which the socket's executor is.
  using OnUpgrade = std::function<void(asio::ip::tcp::socket socket, std::string already_read)>;

  WsAcceptor(Runtime& rt, OnUpgrade on_upgrade);
  // Stops accepting; upgrades in progress finish or fail on their own.
  ~WsAcceptor();
  WsAcceptor(const WsAcceptor&) = delete;
  WsAcceptor& operator=(const WsAcceptor&) = delete;

  uint16_t port() const { return port_; }
  // Requests that were no upgrade, or broke off before it was answered.
  uint64_t refused() const { return shared_->refused.load(); }

  // What the handshakes in progress share with the acceptor.
  struct Shared {
    Runtime* rt = nullptr;
    OnUpgrade on_upgrade;
    std::atomic<uint64_t> refused{0};
  };

 private:
  std::shared_ptr<Shared> shared_;
  asio::any_io_executor strand_;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
  std::future<void> stopped_;
  uint16_t port_ = 0;
};

}  // namespace kavro::test
