#include "support/ws_acceptor.h"

#include <openssl/sha.h>

#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/base64.h"

namespace kavro::test {

namespace http = boost::beast::http;

std::string websocket_accept(std::string_view key) {
  std::string in(key);
  in += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  return base64_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

namespace {

// The answer to a request that is no upgrade we take; empty when it is one.
std::string refusal(const http::request<http::empty_body>& req) {
  const std::string_view bad = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  if (req.method() != http::verb::get || req.version() != 11) return std::string(bad);
  if (!http::token_list(req[http::field::connection]).exists("upgrade")) return std::string(bad);
  if (!http::token_list(req[http::field::upgrade]).exists("websocket")) return std::string(bad);
  if (req[http::field::sec_websocket_version] != "13") {
    return "HTTP/1.1 426 Upgrade Required\r\nSec-WebSocket-Version: 13\r\nContent-Length: 0\r\n"
           "Connection: close\r\n\r\n";
  }
  auto key = base64_decode_canonical(std::string(req[http::field::sec_websocket_key]));
  if (!key || key->size() != 16) return std::string(bad);
  return {};
}

Awaitable<void> upgrade(asio::ip::tcp::socket socket, std::shared_ptr<WsAcceptor::Shared> shared) {
  std::atomic<uint64_t>& refused = shared->refused;
  boost::beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  auto [read_ec, n] = co_await http::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (read_ec) {
    ++refused;
    co_return;
  }
  const auto& req = parser.get();
  std::string answer = refusal(req);
  const bool refuse = !answer.empty();
  if (!refuse) {
    answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Accept: " +
             websocket_accept(req[http::field::sec_websocket_key]) + "\r\n\r\n";
  }
  auto [write_ec, m] =
      co_await asio::async_write(socket, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
  (void)m;
  if (refuse || write_ec) {
    ++refused;
    co_return;
  }
  // What the parser read past the request belongs to the WebSocket stream.
  auto rest = buffer.data();
  std::string already_read(static_cast<const char*>(rest.data()), rest.size());
  shared->on_upgrade(std::move(socket), std::move(already_read));
}

}  // namespace

WsAcceptor::WsAcceptor(Runtime& rt, OnUpgrade on_upgrade)
    : shared_(std::make_shared<Shared>()), strand_(make_strand(rt)) {
  shared_->rt = &rt;
  shared_->on_upgrade = std::move(on_upgrade);
  acceptor_ = std::make_unique<asio::ip::tcp::acceptor>(
      strand_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  port_ = acceptor_->local_endpoint().port();
  stopped_ = asio::co_spawn(
      strand_,
      [](asio::ip::tcp::acceptor& acceptor, std::shared_ptr<Shared> shared) -> Awaitable<void> {
        for (;;) {
          // Each connection gets its own strand.
          auto [ec, socket] =
              co_await acceptor.async_accept(make_strand(*shared->rt), asio::as_tuple(asio::use_awaitable));
          if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
          if (ec) continue;
          auto ex = socket.get_executor();
          asio::co_spawn(ex, upgrade(std::move(socket), shared), asio::detached);
        }
      }(*acceptor_, shared_),
      asio::use_future);
}

WsAcceptor::~WsAcceptor() {
  asio::post(strand_, [a = acceptor_.get()] { a->close(); });
  stopped_.wait();
}

}  // namespace kavro::test
