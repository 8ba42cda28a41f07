// A stand-in for a relay on a real Unix socket: it accepts one connection
// and runs a script on it, so that a command's side of control.sock can be
// driven without a relay.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <thread>

namespace kavro::test {

// A listening socket bound at `path`; -1 on failure.
inline int listen_at(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    ADD_FAILURE() << "listen on " << path << ": " << std::strerror(errno);
    return -1;
  }
  return fd;
}

inline void send_text(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// The request line, read byte by byte so that nothing after it is taken.
inline std::string read_request_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1) {
    line += c;
    if (c == '\n') break;
  }
  return line;
}

// A relay stand-in: accepts one connection on its own thread, runs `script`
// on it, then closes it (`closed` is ready from then on).
class FakeRelay {
 public:
  FakeRelay(const std::string& path, std::function<void(int)> script) : listener_(listen_at(path)) {
    if (::pipe2(stop_, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe";
    thread_ = std::thread([this, script = std::move(script)] {
      pollfd p[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      while (::poll(p, 2, -1) < 0 && errno == EINTR) {
      }
      const int fd = (p[0].revents & POLLIN) ? ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC) : -1;
      if (fd >= 0) {
        // A client that never half-closes must not hang the suite.
        timeval tv{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        script(fd);
        ::close(fd);
      }
      closed_.set_value();
    });
  }
  ~FakeRelay() {
    ::close(stop_[1]);  // ends a wait nobody came to
    thread_.join();
    ::close(stop_[0]);
    ::close(listener_);
  }
  std::future<void> closed() { return closed_.get_future(); }

 private:
  int listener_;
  int stop_[2] = {-1, -1};
  std::promise<void> closed_;
  std::thread thread_;
};

}  // namespace kavro::test
