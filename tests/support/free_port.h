// Loopback TCP for tests: a free port for a listener, a listener on one, a
// connection to one.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <mutex>

namespace kavro::test {

inline sockaddr_in loopback_address(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A port on 127.0.0.1 nobody listens on, kept bound (not listening, with
// SO_REUSEADDR) until the process ends: a port closed at once could be
// handed out again, to another test's pick or as a loopback connection's own
// port, before the listener it was found for binds it. A listener that sets
// SO_REUSEADDR too (the relay, Go's, libuv's and Python's servers, tor) binds
// it all the same. The oldest of many are let go.
inline uint16_t free_tcp_port() {
  static std::mutex mu;
  static std::deque<int> held;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback_address(0);
  socklen_t n = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
    ::close(fd);
    return 0;
  }
  std::lock_guard g(mu);
  held.push_back(fd);
  if (held.size() > 256) {
    ::close(held.front());
    held.pop_front();
  }
  return ntohs(a.sin_port);
}

// A socket (close-on-exec) listening on 127.0.0.1:`port` with SO_REUSEADDR,
// as a server's would, so it binds beside free_tcp_port's hold; -1 when it
// can't bind or listen.
inline int listen_on_loopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in a = loopback_address(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Connects the stream socket `fd` (set up as the caller needs) to
// 127.0.0.1:`port`: fd, or -1 with fd closed.
inline int connect_to_loopback(int fd, uint16_t port) {
  const sockaddr_in a = loopback_address(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A connected socket to 127.0.0.1:`port` (close-on-exec), or -1.
inline int connect_loopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  return connect_to_loopback(fd, port);
}

}  // namespace kavro::test
