// A scripted stand-in for tor's control port: a unix socket the test listens
// on, reading the client's lines and writing the exact bytes it chooses,
// split and interleaved as it likes. Blocking; driven from the test thread
// (or from a clock hook while the test thread waits).
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "runtime/asio.h"
#include "support/scratch_dir.h"
#include "tor/control.h"

namespace kavro::test {

// Runs `a` on the run time; its value comes out of the future (none if it threw).
template <typename T>
std::future<std::optional<T>> spawn(Runtime& rt, Awaitable<T> a) {
  auto wrap = [](Awaitable<T> inner) -> Awaitable<std::optional<T>> {
    auto v = co_await std::move(inner);
    co_return std::optional<T>(std::move(v));
  };
  return asio::co_spawn(io_context(rt), wrap(std::move(a)), asio::use_future);
}

// The value of a spawned coroutine; stops the test binary when it hangs or threw.
template <typename T>
T get(std::future<std::optional<T>>& f) {
  if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the coroutine didn't end";
    std::abort();
  }
  auto v = f.get();
  if (!v) {
    ADD_FAILURE() << "the coroutine threw";
    std::abort();
  }
  return std::move(*v);
}

class FakeTorControl {
 public:
  explicit FakeTorControl(std::string path) : path_(std::move(path)) {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    ::unlink(path_.c_str());
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 4) != 0)
      ADD_FAILURE() << "couldn't listen on " << path_ << ": " << std::strerror(errno);
  }
  ~FakeTorControl() {
    close_client();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    ::unlink(path_.c_str());
  }
  FakeTorControl(const FakeTorControl&) = delete;
  FakeTorControl& operator=(const FakeTorControl&) = delete;

  const std::string& path() const { return path_; }

  // Takes the client's connection; false at the timeout.
  bool accept(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
    fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return fd_ >= 0;
  }

  // The next line the client sent, without its CRLF; none at the timeout or
  // the end of the stream.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto crlf = in_.find("\r\n");
      if (crlf != std::string::npos) {
        std::string line = in_.substr(0, crlf);
        in_.erase(0, crlf + 2);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || fd_ < 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
      char buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      in_.append(buf, static_cast<size_t>(n));
    }
  }

  void send(std::string_view bytes) {
    while (!bytes.empty() && fd_ >= 0) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Reads one line, checks it is `line`, and answers `reply`.
  ::testing::AssertionResult answer(std::string_view line, std::string_view reply) {
    auto got = read_line();
    if (!got) return ::testing::AssertionFailure() << "no line came; expected " << line;
    if (*got != line) return ::testing::AssertionFailure() << "got " << *got << "; expected " << line;
    send(reply);
    return ::testing::AssertionSuccess();
  }

  void close_client() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::string path_;
  int listen_fd_ = -1;
  int fd_ = -1;
  std::string in_;
};

// A run time with a control connection to a fresh scripted peer.
class ControlPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = Runtime::build();
    ASSERT_TRUE(rt.ok());
    rt_ = std::move(rt).value();
    reconnect();
  }
  void TearDown() override {
    conn_.reset();
    peer_.reset();
    rt_->shutdown();
  }

  void reconnect() {
    conn_.reset();
    peer_.reset();
    peer_ = std::make_unique<FakeTorControl>((dir_.path() / "control.sock").string());
    auto f = spawn(*rt_, tor::ControlConnection::connect(peer_->path()));
    auto c = get(f);
    ASSERT_TRUE(c.ok()) << c.error().one_line();
    conn_ = std::move(c).value();
    ASSERT_TRUE(peer_->accept());
  }

  ScratchDir dir_;
  std::unique_ptr<Runtime> rt_;
  std::unique_ptr<FakeTorControl> peer_;
  std::shared_ptr<tor::ControlConnection> conn_;
};

}  // namespace kavro::test
