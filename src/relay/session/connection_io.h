// The connection's socket as its task waits on it. Async code only.
#pragma once

#include <chrono>
#include <optional>
#include <utility>

#include "http/http.h"
#include "runtime/asio.h"

namespace kavro {

// The connection's socket as its task uses it, on its strand only. Reads and
// writes go straight to the descriptor without waiting (the live threads write
// to it too, through the outgoing queue); the Asio socket only waits.
struct ConnectionIo {
  explicit ConnectionIo(http::Stream s) : socket(std::move(s)), timer(socket.get_executor()) {}

  // Waits until the socket takes more bytes (or has failed, which the next
  // write tells); false when `deadline` (or the cap) came first.
  Awaitable<bool> wait_writable(std::chrono::steady_clock::time_point deadline);
  // The same for bytes to read.
  Awaitable<bool> wait_readable(std::chrono::steady_clock::time_point deadline);
  // After the close frame and the write side's shutdown: reads and drops what
  // the client still sends until it closes its side too, at most until
  // `deadline`, so that closing the socket on unread bytes doesn't reset the
  // connection and lose the close frame on its way.
  Awaitable<void> linger(std::chrono::steady_clock::time_point deadline);
  int fd() { return socket.native_handle(); }

  http::Stream socket;
  asio::steady_timer timer;
  // While set, no flush waits past it (the shutdown drain's end).
  std::optional<std::chrono::steady_clock::time_point> deadline_cap;
};

}  // namespace kavro
