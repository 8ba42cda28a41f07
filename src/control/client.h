// The command's side of control.sock, and the pattern every command that
// changes the database follows: a running relay does the work; when nobody
// answers, the command takes the database lock and does it in its own
// process; when the lock is held but nobody answers, it fails. Blocking code
// with no time-outs: a relay may take long (a repack of a large database).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "control/lock.h"
#include "control/protocol.h"

namespace kavro::control {

// A connected socket to the relay, closed when the value goes.
class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  Connection(Connection&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  int fd() const { return fd_; }

 private:
  int fd_;
};

// Connected; none when nobody answers (no socket file, or nobody listening
// on it); any other failure is "couldn't reach the relay at {path}; run this
// as the relay's user" caused by the system's error.
Result<std::optional<Connection>> connect_control(const std::string& socket_path);

// Every byte, or the failure; broken pipes come back as errors, never as
// signals. A send that takes nothing fails with "failed to write whole buffer".
Status send_all(int fd, std::string_view bytes);

// One reply line through a reader of its own: "the relay hung up before
// answering" at once at the end of the stream, "the relay answered nonsense"
// caused by what is wrong with a line that isn't a reply.
Result<Reply> read_reply(int fd);

// The request line, then the reply read. A failed write is returned as it
// is, with no reply read.
Result<Reply> ask(const Connection& connection, const Request& request);

// A request followed by data lines (`delete` with ids, `import`) through a
// 1 MiB buffer. Writing stops at the first failure, which is kept: the relay
// may have refused the request and closed, and its reply says why.
class Streaming {
 public:
  // Buffers the request line.
  Streaming(const Connection& connection, const Request& request);

  // The line and a line feed; nothing once a write has failed.
  void line(std::string_view data);
  bool failed() const { return failure_.has_value(); }

  // Flushes, half-closes (a failure of that is ignored) and reads the reply,
  // whatever happened before. An "error" reply wins and comes back as the
  // reply; else a failed write is returned; else a failed read; else the
  // reply.
  Result<Reply> finish() &&;

 private:
  void flush();

  int fd_;
  std::string buf_;
  std::optional<Error> failure_;
};

// The reply's value when it is `T`. An "error" reply fails with its text,
// after "{prefix}: " unless `prefix` is empty; any other reply with "the relay
// answered something else".
template <typename T>
Result<T> expect_reply(Reply reply, std::string_view prefix) {
  if (auto* want = std::get_if<T>(&reply.what)) return std::move(*want);
  if (auto* e = std::get_if<Reply::Error>(&reply.what))
    return Error(prefix.empty() ? std::move(e->text) : std::string(prefix) + ": " + e->text);
  return Error("the relay answered something else");
}

// A repack done by the relay: its result, with each progress line handed to
// `progress` as it comes (standard error by default); none when nobody
// answers. `threads` is clamped before it is sent.
Result<std::optional<Repacked>> repack_through_relay(const std::string& socket_path, bool bodies, uint64_t threads,
                                                     const std::function<void(std::string_view)>& progress = {});

// The lock for working in this process once nobody answered: the lock, or
// the failure "the relay is using the database but isn't answering on
// {socket path}: it may be starting or stopping, so try again" when another
// process holds it, or the lock's own error.
Result<DatabaseLock> lock_for_work_here(const std::string& db_dir);

// The command pattern: with a relay answering on control.sock in `db_dir`,
// `through_relay` has the conversation and its outcome is the command's (a
// command never falls back once a relay answered); with nobody answering and
// the lock free, `here` does the work, the lock held until it returns.
Status run_command(const std::string& db_dir, const std::function<Status(const Connection&)>& through_relay,
                   const std::function<Status()>& here);

}  // namespace kavro::control
