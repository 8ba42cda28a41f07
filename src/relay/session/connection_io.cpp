#include "relay/session/connection_io.h"

#include <sys/socket.h>

#include <cerrno>

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace kavro {

namespace {

Awaitable<bool> wait_for(ConnectionIo& io, http::Stream::wait_type what,
                         std::chrono::steady_clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  if (io.deadline_cap) deadline = std::min(deadline, *io.deadline_cap);
  if (std::chrono::steady_clock::now() >= deadline) co_return false;
  io.timer.expires_at(deadline);
  auto first = co_await (io.socket.async_wait(what, asio::as_tuple(asio::use_awaitable)) ||
                         io.timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_return first.index() == 0;
}

}  // namespace

Awaitable<bool> ConnectionIo::wait_writable(std::chrono::steady_clock::time_point deadline) {
  co_return co_await wait_for(*this, http::Stream::wait_write, deadline);
}

Awaitable<bool> ConnectionIo::wait_readable(std::chrono::steady_clock::time_point deadline) {
  co_return co_await wait_for(*this, http::Stream::wait_read, deadline);
}

Awaitable<void> ConnectionIo::linger(std::chrono::steady_clock::time_point deadline) {
  char sink[4096];
  for (;;) {
    ssize_t n = ::recv(fd(), sink, sizeof sink, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!co_await wait_readable(deadline)) co_return;
      continue;
    }
    // The client closed its side, or the connection failed.
    co_return;
  }
}

}  // namespace kavro
