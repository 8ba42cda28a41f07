// The client listener with TLS on: an accept task, a handshake task per TCP
// connection and a bounded hand-off queue to the HTTPS server. The server
// gets each TLS connection as the plaintext end of a socket pair, which a
// task of the connection copies to and from the TLS stream, so the HTTP and
// WebSocket code runs unchanged over TLS.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "base/error.h"
#include "http/http.h"
#include "runtime/asio.h"
#include "tls/state.h"

namespace kavro::tls {

// The bounds of a TLS listener; the defaults are the relay's.
struct TlsListenerLimits {
  size_t queue = 64;          // finished handshakes the server has not taken yet
  size_t handshakes = 1024;   // handshakes at once; accepting waits for a free one
  std::chrono::milliseconds handshake_timeout{10000};  // from the accept
  std::chrono::milliseconds queue_wait{10000};         // a finished handshake's wait for room
};

class TlsListener : public http::Listener {
 public:
  struct Core;
  TlsListener(std::shared_ptr<Core> core, asio::ip::tcp::endpoint local);
  // Closes the queue, which ends the accept task and closes the listening socket.
  ~TlsListener() override;
  TlsListener(const TlsListener&) = delete;
  TlsListener& operator=(const TlsListener&) = delete;

  const asio::ip::tcp::endpoint& local_addr() const { return local_; }
  // The next connection whose handshake completed, with TCP_NODELAY on; an
  // error once the listener is closed.
  Awaitable<Result<http::Accepted>> accept() override;
  void close() override;

 private:
  std::shared_ptr<Core> core_;
  asio::ip::tcp::endpoint local_;
};

// Serves TLS on the bound `listener`, the certificate of each handshake
// chosen by `state`.
Awaitable<Result<std::unique_ptr<http::Listener>>> start_tls_listener(Runtime& rt, asio::ip::tcp::acceptor listener,
                                                                      std::shared_ptr<State> state);
// The same with other bounds (tests use short waits).
Result<std::unique_ptr<TlsListener>> start_tls_listener_with(Runtime& rt, asio::ip::tcp::acceptor listener,
                                                             std::shared_ptr<State> state, TlsListenerLimits limits);

}  // namespace kavro::tls
