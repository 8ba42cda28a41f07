#include "control/socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "log/log.h"

namespace kavro {

namespace {

using local = asio::local::stream_protocol;

constexpr const char* kControl = "kavro_relay::control";
constexpr std::string_view kNotAvailable = "{\"error\":\"the control server is not available in this build\"}\n";
constexpr std::string_view kDenied = "{\"error\":\"permission denied\"}\n";
// How long a peer may take to hang up after its answer before it is cut off.
constexpr std::chrono::seconds kLinger{2};

Error listen_error(const std::string& path, int errnum) {
  return Error(fmt::format("Could not listen on {}", path), Error::from_errno(errnum));
}

// The peer's user: the relay's own and root may drive the relay.
bool peer_permitted(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == 0 || cred.uid == ::geteuid();
}

// One answer, then the write side closed so the peer reads the line and the
// end; what it sent is read and dropped until it hangs up, so the close never
// resets a peer that is still reading.
Awaitable<void> answer_peer(local::socket socket) {
  using namespace asio::experimental::awaitable_operators;
  const std::string_view line = peer_permitted(socket.native_handle()) ? kNotAvailable : kDenied;
  boost::system::error_code ec;
  co_await asio::async_write(socket, asio::buffer(line.data(), line.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  socket.shutdown(local::socket::shutdown_send, ec);
  asio::steady_timer deadline(socket.get_executor());
  deadline.expires_after(kLinger);
  char drain[512];
  for (;;) {
    auto r = co_await (socket.async_read_some(asio::buffer(drain), asio::as_tuple(asio::use_awaitable)) ||
                       deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 1) break;               // the deadline
    if (std::get<0>(std::get<0>(r))) break;  // the end, or an error
  }
  socket.close(ec);
}

}  // namespace

struct ControlListener::Impl {
  Impl(asio::io_context& io, int fd, std::string path)
      : io(io), acceptor(asio::make_strand(io), local(), fd), path(std::move(path)) {}
  asio::io_context& io;
  // On a strand: the stop closes it from there.
  local::acceptor acceptor;
  std::string path;
};

const std::string& ControlListener::path() const { return impl_->path; }

Result<ControlListener> bind_control_socket(Runtime& rt, const std::string& path) {
  // A file left by a relay that didn't stop cleanly is replaced.
  (void)::unlink(path.c_str());

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return listen_error(path, ENAMETOOLONG);
  std::memcpy(addr.sun_path, path.data(), path.size());

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return listen_error(path, errno);
  // The file bind makes takes the socket's mode (less the umask): made 0600
  // here, it is never open to other users, not even between bind and chmod.
  // (fchmod on the socket changes no process-wide state, unlike umask.)
  if (::fchmod(fd, 0600) != 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, INT_MAX) != 0) {  // the kernel caps the backlog at its largest
    const int e = errno;
    ::close(fd);
    return listen_error(path, e);
  }
  int rc;
  do rc = ::chmod(path.c_str(), 0600);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int e = errno;
    ::close(fd);
    return Error(fmt::format("couldn't set the mode of {}", path), Error::from_errno(e));
  }
  try {
    return ControlListener(std::make_shared<ControlListener::Impl>(io_context(rt), fd, path));
  } catch (const boost::system::system_error& e) {
    ::close(fd);
    return listen_error(path, e.code().value());
  }
}

namespace {

Awaitable<void> accept_loop(std::shared_ptr<ControlListener::Impl> listener, CancelToken stop) {
  // The token fires on any thread; the acceptor is closed on its own strand.
  CancelCallback on_stop = stop.on_cancel([listener] {
    asio::post(listener->acceptor.get_executor(), [listener] {
      boost::system::error_code ec;
      listener->acceptor.close(ec);
    });
  });
  while (!stop.is_cancelled() && listener->acceptor.is_open()) {
    // Each peer on a strand of its own (named: g++ 12 may destroy a
    // temporary of a co_await expression twice).
    auto peer_strand = asio::make_strand(listener->io);
    auto [ec, socket] = co_await listener->acceptor.async_accept(peer_strand, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted || !listener->acceptor.is_open()) break;
      // Out of descriptors and the like: wait a little rather than spin.
      KLOG(Warn, kControl, "couldn't accept a control connection: {}", ec.message());
      asio::steady_timer pause(listener->acceptor.get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    auto ex = socket.get_executor();
    asio::co_spawn(ex, answer_peer(std::move(socket)), asio::detached);
  }
  boost::system::error_code ignored;
  listener->acceptor.close(ignored);
}

}  // namespace

Awaitable<void> serve_control(ControlListener listener, CancelToken stop) {
  // The loop runs on the acceptor's strand, where the stop closes it.
  std::shared_ptr<ControlListener::Impl> impl = listener.impl();
  auto ex = impl->acceptor.get_executor();
  co_await asio::co_spawn(ex, accept_loop(std::move(impl), std::move(stop)), asio::use_awaitable);
}

void remove_control_socket(const std::string& path) { (void)::unlink(path.c_str()); }

}  // namespace kavro
