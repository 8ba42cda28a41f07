/*
 * Lets a command reach a running relay over its Unix socket, or do the work itself when no relay
 * answers. A request goes out as one JSON line, and replies come back as lines too. run_command
 * makes the choice: it connects first, and only if nobody listens does it take the database lock
 * and work here. Streaming sends many data lines after its request before reading the one reply,
 * while repack_through_relay reads progress lines until the final reply.
 */
#include "control/client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "base/text.h"

namespace kavro::control {

namespace {

// The streaming writer's buffer; a piece at least this large goes straight through.
constexpr size_t kStreamBuffer = 1048576;

Error unreachable(const std::string& path, int errnum) {
  return Error(fmt::format("couldn't reach the relay at {}; run this as the relay's user", lossy_utf8(path)),
               Error::from_errno(errnum));
}

// A connect interrupted by a signal goes on in the background: wait for its end.
int finish_interrupted_connect(int fd) {
  pollfd p{fd, POLLOUT, 0};
  while (::poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return errno;
  }
  // Writability only says the attempt is over; SO_ERROR tells whether it succeeded, with 0 meaning
  // connected.
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

// A reply line without its line end: "\n", and a "\r" before it.
std::string_view without_line_end(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

Result<Reply> decode_reply_line(std::string_view line) {
  auto reply = decode_reply(without_line_end(line));
  if (!reply) return Error("the relay answered nonsense", std::move(reply).error());
  return reply;
}

void print_progress(std::string_view text) {
  std::string line(text);
  // The newline is joined on first so that text and line end go out in a single write call.
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    // Leaves -1 in the source, so its destructor doesn't close the descriptor that now belongs
    // here.
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

// Has three outcomes the caller must tell apart: a connection, an empty optional when nobody is
// listening, and an error when a relay may be there but can't be reached.
Result<std::optional<Connection>> connect_control(const std::string& socket_path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path exactly as long as the array is refused too, which leaves room for the final zero byte
  // that the zeroed address provides.
  if (socket_path.size() >= sizeof addr.sun_path) return unreachable(socket_path, ENAMETOOLONG);
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return unreachable(socket_path, errno);
  int err = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    err = errno == EINTR ? finish_interrupted_connect(fd) : errno;
  }
  if (err == 0) return std::optional<Connection>(Connection(fd));
  ::close(fd);
  // No socket file (no relay, or one that removed it as it stopped), or a
  // file nobody listens on (a relay that crashed): nobody answers. Anything
  // else, above all EACCES, must not send the command off to work alone.
  if (err == ENOENT || err == ECONNREFUSED) return std::optional<Connection>();
  return unreachable(socket_path, err);
}

// Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a closed peer into an
// EPIPE error; without it SIGPIPE would by default end the process.
Status send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno);
    }
    if (n == 0) return Error("failed to write whole buffer");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<Reply> read_reply(int fd) {
  LineReader reader(fd);
  std::string line;
  auto n = reader.read_line(line);
  if (!n) return std::move(n).error();
  // Zero bytes means the end of the stream, not an empty line, which would still carry its
  // newline.
  if (*n == 0) return Error("the relay hung up before answering");
  return decode_reply_line(line);
}

Result<Reply> ask(const Connection& connection, const Request& request) {
  std::string line = request.to_json();
  line += '\n';
  if (auto sent = send_all(connection.fd(), line); !sent) return std::move(sent).error();
  return read_reply(connection.fd());
}

// Sends nothing yet: the request waits in the buffer and leaves with the first flush. Only the
// descriptor is kept, so the Connection must outlive this object.
Streaming::Streaming(const Connection& connection, const Request& request) : fd_(connection.fd()) {
  buf_ = request.to_json();
  buf_ += '\n';
  buf_.reserve(kStreamBuffer);
}

// The first failure is remembered and not returned; later flushes then do nothing, and finish
// reports it.
void Streaming::flush() {
  if (failure_ || buf_.empty()) return;
  if (auto sent = send_all(fd_, buf_); !sent) failure_ = std::move(sent).error();
  buf_.clear();
}

void Streaming::line(std::string_view data) {
  if (failure_) return;
  // The 1 is for the newline. With 1048000 bytes waiting, a line of 600 would make 1048601, over
  // the 1048576 allowed, so the buffer goes out first.
  if (buf_.size() + data.size() + 1 > kStreamBuffer) flush();
  // A piece this large has always caused the flush above, so nothing older is waiting and the
  // order holds. Its newline opens the next buffer.
  if (data.size() >= kStreamBuffer) {
    if (auto sent = send_all(fd_, data); !sent) {
      failure_ = std::move(sent).error();
      return;
    }
    buf_ += '\n';
    return;
  }
  buf_.append(data);
  buf_ += '\n';
}

// Closes only the sending half, which tells the relay that no more lines come while its reply can
// still be read. The reply is read even after a failed write, since the relay may have said why it
// stopped.
Result<Reply> Streaming::finish() && {
  flush();
  (void)::shutdown(fd_, SHUT_WR);
  auto reply = read_reply(fd_);
  // The relay's own words beat the broken pipe of a write after it gave up.
  if (reply && std::holds_alternative<Reply::Error>(reply->what)) return reply;
  if (failure_) return std::move(*failure_);
  return reply;
}

Result<std::optional<Repacked>> repack_through_relay(const std::string& socket_path, bool bodies, uint64_t threads,
                                                     const std::function<void(std::string_view)>& progress) {
  auto connected = connect_control(socket_path);
  if (!connected) return std::move(connected).error();
  if (!*connected) return std::optional<Repacked>();
  const Connection& connection = **connected;
  std::string request = Request{Request::Repack{bodies, clamp_repack_threads(threads)}}.to_json();
  request += '\n';
  if (auto sent = send_all(connection.fd(), request); !sent) return std::move(sent).error();

  // One reader serves the whole exchange, as a repack may bring many progress lines before its
  // final reply.
  LineReader reader(connection.fd());
  std::string line;
  for (;;) {
    auto n = reader.read_line(line);
    if (!n) return std::move(n).error();
    if (*n == 0) return Error("the relay hung up before it was done");
    auto reply = decode_reply_line(line);
    if (!reply) return std::move(reply).error();
    if (auto* p = std::get_if<Reply::Progress>(&reply->what)) {
      if (progress) progress(p->text);
      else print_progress(p->text);
      continue;
    }
    // A reply that isn't progress ends the loop, either as the result or as an error.
    auto done = expect_reply<Reply::Repacked>(std::move(reply).value(), "the relay couldn't repack");
    if (!done) return std::move(done).error();
    return std::optional<Repacked>(std::move(done->repacked));
  }
}

Result<DatabaseLock> lock_for_work_here(const std::string& db_dir) {
  auto lock = try_lock_database(db_dir);
  if (!lock) return std::move(lock).error();
  // An empty lock means another process holds it, so the work can't be done here even though
  // nobody answered on the socket.
  if (!*lock)
    return Error(fmt::format(
        "the relay is using the database but isn't answering on {}: it may be starting or stopping, so try again",
        lossy_utf8(control_socket_path(db_dir))));
  return std::move(**lock);
}

Status run_command(const std::string& db_dir, const std::function<Status(const Connection&)>& through_relay,
                   const std::function<Status()>& here) {
  auto connected = connect_control(control_socket_path(db_dir));
  if (!connected) return std::move(connected).error();
  if (*connected) return through_relay(**connected);
  // Held in a local until here() has returned, so no relay can take the database in the middle of
  // the work.
  auto lock = lock_for_work_here(db_dir);
  if (!lock) return std::move(lock).error();
  return here();
}

}  // namespace kavro::control
