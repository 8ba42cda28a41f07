#include "tor/launch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/local/stream_protocol.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "log/log.h"
#include "tor/control.h"
#include "tor/daemon.h"
#include "tor/log_target.h"
#include "tor/tasks.h"

namespace kavro::tor {

namespace {

// How long tor may take to open its control socket and write the service's
// hostname: generous, since a loaded machine is slow, yet a hung tor fails
// the start rather than hanging it.
constexpr auto kStartDeadline = std::chrono::seconds(60);
constexpr auto kPollInterval = std::chrono::milliseconds(25);

using Clock = std::chrono::steady_clock;

Awaitable<void> pause() {
  asio::steady_timer timer(co_await asio::this_coro::executor, kPollInterval);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

void remove_file(const std::string& path) { ::unlink(path.c_str()); }

// tor's end as the cause of a failed start: how it ended, then its last lines.
Error ended_error(TorProcess& tor, const std::string& how) { return Error(how, Error(tor.last_lines())); }

// tor's control cookie is 32 bytes.
constexpr off_t kCookieSize = 32;

// Both the control socket and the cookie are there: tor opens the socket a
// few milliseconds before it writes the cookie, which authentication reads.
bool control_ready(const TorPaths& paths) {
  struct stat st {};
  if (::stat(paths.control_socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  return ::stat(paths.cookie.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == kCookieSize;
}

// Connects to the control socket once tor has opened it and written its
// cookie, while tor lives.
Awaitable<Result<std::shared_ptr<ControlConnection>>> connect_when_ready(TorProcess& tor, const TorPaths& paths) {
  const auto deadline = Clock::now() + kStartDeadline;
  std::optional<Error> last;
  for (;;) {
    if (auto how = tor.ended()) co_return tor_couldnt_start(paths.dir, ended_error(tor, *how));
    if (control_ready(paths)) {
      auto conn = co_await ControlConnection::connect(paths.control_socket);
      if (conn) co_return std::move(*conn);
      last.emplace(std::move(conn).error());
    }
    if (Clock::now() >= deadline) {
      Error why = last ? std::move(*last) : Error(tor.last_lines());
      co_return tor_couldnt_start(
          paths.dir, Error(fmt::format("tor opened no control socket within {} s", kStartDeadline.count()),
                           std::move(why)));
    }
    co_await pause();
  }
}

// The address tor serves: the hostname file it writes once it has loaded
// the service's key; none when it writes none in time.
Awaitable<Result<std::optional<std::string>>> launched_address(TorProcess& tor, const TorPaths& paths) {
  const auto deadline = Clock::now() + kStartDeadline;
  for (;;) {
    auto name = read_hostname(paths);
    if (!name || *name) co_return name;
    if (auto how = tor.ended()) co_return tor_couldnt_start(paths.dir, ended_error(tor, *how));
    if (Clock::now() >= deadline) co_return std::optional<std::string>();
    co_await pause();
  }
}

}  // namespace

struct TorHandle::Task {
  asio::any_io_executor strand;
  asio::cancellation_signal signal;  // emitted on the strand only
};

namespace {

std::shared_ptr<TorHandle::Task> spawn_task(Runtime& rt, Awaitable<void> work) {
  auto task = std::make_shared<TorHandle::Task>();
  task->strand = make_strand(rt);
  asio::co_spawn(task->strand, std::move(work),
                 asio::bind_cancellation_slot(task->signal.slot(), [task](std::exception_ptr) {}));
  return task;
}

}  // namespace

pid_t TorHandle::tor_pid() const { return process_ ? process_->pid() : -1; }

void TorHandle::abort_tasks() {
  stop_.cancel();
  for (auto& task : tasks_) {
    asio::post(task->strand, [task] { task->signal.emit(asio::cancellation_type::terminal); });
  }
  tasks_.clear();
}

TorHandle::~TorHandle() {
  abort_tasks();
  // tor has taken ownership from this connection: closing it ends tor too.
  if (control_) control_->close();
  if (process_) process_->stop();
  for (const auto& path : sockets_) remove_file(path);
}

Awaitable<Result<std::unique_ptr<TorHandle>>> launch_tor(Runtime& rt, OnionKey key, LaunchOptions options,
                                                        std::shared_ptr<const http::Router> onion_router,
                                                        CancelToken shutdown) {
  const TorPaths paths = TorPaths::under(options.dir);
  if (Status s = check_tor_dir(paths.dir); !s) co_return std::move(s).error();
  for (const std::string* socket : {&paths.control_socket, &paths.onion_socket}) {
    if (Status s = check_socket_path(*socket); !s) co_return std::move(s).error();
  }
  if (Status s = prepare_service_dir(paths, key, options.service); !s) co_return std::move(s).error();
  const std::string torrc =
      torrc_text({paths, options.port, options.client, options.service, ::getpid()});
  if (Status s = write_torrc(paths, torrc); !s) co_return tor_couldnt_start(paths.dir, std::move(s).error());
  // An earlier run's socket or cookie must not be taken for this tor's.
  remove_file(paths.control_socket);
  remove_file(paths.cookie);

  std::unique_ptr<TorHandle> handle(new TorHandle);
  handle->sockets_ = {paths.control_socket, paths.onion_socket};
  // tor hands each stream to the service's port here.
  auto acceptor = http::bind_unix_listener(rt, paths.onion_socket);
  if (!acceptor) co_return std::move(acceptor).error();
  auto process = TorProcess::spawn(options.tor_binary, paths);
  if (!process) co_return tor_couldnt_start(paths.dir, std::move(process).error());
  handle->process_ = std::move(*process);
  TorProcess& tor = *handle->process_;

  auto control = co_await connect_when_ready(tor, paths);
  if (!control) co_return std::move(control).error();
  handle->control_ = std::move(*control);
  // A tor that ended meanwhile is why the exchange failed.
  const auto control_failed = [&](Error e) {
    if (auto how = tor.ended()) return tor_couldnt_start(paths.dir, ended_error(tor, *how));
    return std::move(e).context("couldn't take control of Tor");
  };
  Status authenticated = co_await handle->control_->authenticate_with_cookie(paths.cookie);
  if (!authenticated) co_return control_failed(std::move(authenticated).error());
  // From here on tor ends when this connection does, whatever becomes of the relay.
  std::string take = "TAKEOWNERSHIP";
  auto owned = co_await handle->control_->command(std::move(take));
  if (!owned) co_return control_failed(std::move(owned).error());

  auto address = co_await launched_address(tor, paths);
  if (!address) co_return std::move(address).error();
  if (*address != key.onion_address) {
    const std::string reported = *address ? fmt::format("Some({})", kavro::quoted(**address)) : "None";
    co_return Error(fmt::format("Tor launched {} as {}", key.onion_address, reported));
  }
  handle->address_ = std::move(**address);
  handle->url_ = onion_relay_url(handle->address_, options.port);
  KLOG(Info, kTorLog, "serving on {} once Tor has published it", handle->url_);

  auto serving =
      spawn_task(rt, onion_serving_task(std::move(*acceptor), std::move(onion_router), std::move(shutdown)));
  handle->tasks_.push_back(spawn_task(
      rt, bootstrap_tor(handle->control_, options.clock, options.keep_network_disabled, handle->stop_)));
  handle->tasks_.push_back(spawn_task(
      rt, watch_onion_status(handle->control_, handle->url_, handle->address_, options.clock, handle->stop_)));
  handle->tasks_.push_back(std::move(serving));
  co_return std::move(handle);
}

}  // namespace kavro::tor
