// The plugin's driver task, its processes and their answer readers.
//
// The driver owns the current process: it registers each call in the
// process's table of pending calls, then writes the call's line. Each process
// has a reader task that matches answer lines to pending calls, fails them
// all when the oldest passes its deadline or the output ends, and then ends
// the process. The program runs in a process group of its own, so that a
// pipeline or a wrapper's children are signalled with it, and writes to its
// input never wait past the oldest pending deadline: a plugin that stops
// reading cannot hold the driver.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "base/fail_point.h"
#include "base/spawn.h"
#include "base/text.h"
#include "base/thread_annotations.h"
#include "log/log.h"
#include "plugin/ask.h"
#include "plugin/plugin.h"
#include "runtime/async.h"
#include "runtime/async_oneshot.h"
#include "runtime/bounded_channel.h"

namespace kavro {

namespace {

using Clock = std::chrono::steady_clock;
using Answer = AsyncOneShot<PluginDecision>::Sender;

constexpr const char* kTarget = "kavro_relay::plugin";
constexpr size_t kCallCapacity = 1024;
constexpr size_t kBatchSize = 256;
constexpr size_t kBufferSize = 8192;
constexpr auto kTermGrace = std::chrono::seconds(5);
constexpr const char* kInternalError = "error: internal error";

// The reader's wake-up reasons.
constexpr uint32_t kWake = 1;      // a call was registered: a new oldest deadline may exist
constexpr uint32_t kStop = 2;      // the driver released the process
constexpr uint32_t kReadable = 4;  // the output has bytes (or its end)

}  // namespace

struct PluginCall {
  std::string id;
  std::string line;
  Answer answer;
};

struct PluginClient::Calls {
  BoundedChannel<PluginCall> channel{kCallCapacity};
};

PluginClient::~PluginClient() {
  if (calls_) calls_->channel.close();
}

namespace {

struct PendingCall {
  std::string id;
  Clock::time_point deadline;
  Answer answer;
};

// Shared by the driver and one process's reader. The lock is held only for
// the queue and the flag, never across a wait, a write or a send.
struct PendingCalls {
  explicit PendingCalls(std::shared_ptr<Wakeup> w) : wakeup(std::move(w)) {}
  Mutex mu;
  std::deque<PendingCall> queue GUARDED_BY(mu);  // oldest first
  bool closed GUARDED_BY(mu) = false;            // set once, when the reader ends
  const std::shared_ptr<Wakeup> wakeup;

  std::optional<Clock::time_point> oldest_deadline() EXCLUDES(mu) {
    MutexLock lock(mu);
    if (queue.empty()) return std::nullopt;
    return queue.front().deadline;
  }
};

void count_error(std::atomic<uint64_t>* errors) {
  if (errors) errors->fetch_add(1, std::memory_order_relaxed);
}

// The started `sh`, leader of its own process group. Released before it was
// waited for, it is killed with its group.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(ChildProcess&& o) noexcept : pid_(std::exchange(o.pid_, -1)), reaped_(o.reaped_) {}
  ChildProcess& operator=(ChildProcess&&) = delete;
  ~ChildProcess() {
    if (pid_ <= 0 || reaped_) return;
    ::kill(-pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

  void signal_group(int sig) {
    if (pid_ > 0) ::kill(-pid_, sig);
  }
  // Whether `sh` has ended (and is waited for now).
  bool reap() {
    if (reaped_) return true;
    int status;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) reaped_ = true;
    return reaped_;
  }
  // No process is left in the group.
  bool group_gone() const { return ::kill(-pid_, 0) != 0 && errno == ESRCH; }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

struct FileTime {
  int64_t seconds = 0;
  int64_t nanos = 0;
  bool operator==(const FileTime&) const = default;
};

std::optional<FileTime> modification_time(const std::optional<std::string>& path) {
  if (!path) return std::nullopt;
  struct stat st;
  if (::stat(path->c_str(), &st) != 0) return std::nullopt;
  return FileTime{static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

Clock::time_point deadline_after(Clock::time_point now, uint64_t seconds) {
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
  if (left <= 0 || seconds >= static_cast<uint64_t>(left)) return Clock::time_point::max();
  return now + std::chrono::seconds(static_cast<int64_t>(seconds));
}

// The driver's record of the running process. Releasing it closes the
// process's input and tells its reader to stop once nothing is pending.
struct PluginProcess {
  PluginProcess(asio::posix::stream_descriptor in, std::shared_ptr<PendingCalls> c, std::optional<FileTime> t)
      : input(std::move(in)), recorded(t), calls(std::move(c)) {}
  ~PluginProcess() {
    // The reader learns of the release before the plugin can see its input
    // end: a plugin that then exits at once would otherwise be taken for one
    // that failed, logged and counted as an error.
    calls->wakeup->raise(kStop);
    (void)fail_point("plugin.release");
    boost::system::error_code ec;
    input.close(ec);
  }
  PluginProcess(const PluginProcess&) = delete;
  PluginProcess& operator=(const PluginProcess&) = delete;

  asio::posix::stream_descriptor input;
  std::string buffer;  // written once it holds kBufferSize bytes, and at each flush
  std::optional<FileTime> recorded;
  std::shared_ptr<PendingCalls> calls;
};

// A descriptor number of at least 3 (so that the child's dup2 onto 0 and 1
// never meets it), close-on-exec.
int above_standard(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

bool make_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  fds[0] = above_standard(fds[0]);
  fds[1] = above_standard(fds[1]);
  if (fds[0] >= 0 && fds[1] >= 0) return true;
  if (fds[0] >= 0) ::close(fds[0]);
  if (fds[1] >= 0) ::close(fds[1]);
  errno = EMFILE;
  return false;
}

void close_all(std::initializer_list<int> fds) {
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
}

// Starts `sh -c command_line` with piped input and output in a process group
// of its own; the child keeps only its pipes and the relay's standard error.
// The pid, or an errno value.
struct Spawned {
  pid_t pid = -1;
  int input = -1;   // the relay's end of the child's standard input
  int output = -1;  // the relay's end of the child's standard output
};
std::optional<Spawned> spawn_sh(const std::string& command_line, int& error) {
  int in[2], out[2];
  if (!make_pipe(in)) {
    error = errno;
    return std::nullopt;
  }
  if (!make_pipe(out)) {
    error = errno;
    close_all({in[0], in[1]});
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  const int rc = spawn_in_own_group({"sh", "-c", command_line}, &actions, pid);
  posix_spawn_file_actions_destroy(&actions);
  close_all({in[0], out[1]});
  if (rc != 0) {
    error = rc;
    close_all({in[1], out[0]});
    return std::nullopt;
  }
  ::fcntl(in[1], F_SETFL, ::fcntl(in[1], F_GETFL) | O_NONBLOCK);
  ::fcntl(out[0], F_SETFL, ::fcntl(out[0], F_GETFL) | O_NONBLOCK);
  return Spawned{pid, in[1], out[0]};
}

// What the driver and every reader share.
struct DriverContext {
  Runtime& rt;
  std::string command_line;
  uint64_t timeout_seconds = 0;
  std::optional<std::string> watched;
  std::atomic<uint64_t>* errors = nullptr;
};

enum class Ending { quiet, timed_out, exited, read_failed };

// One answer line: matched to the oldest pending call with its id and sent.
void answer_line(PendingCalls& calls, std::string_view line, std::atomic<uint64_t>* errors) {
  std::optional<PluginOutput> out = parse_plugin_output(line);
  if (!out) {
    KLOG(Warn, kTarget, "unparseable line from write policy plugin: {}", line);
    return;
  }
  std::optional<PendingCall> call;
  {
    MutexLock lock(calls.mu);
    for (auto it = calls.queue.begin(); it != calls.queue.end(); ++it) {
      if (it->id == out->id) {
        call.emplace(std::move(*it));
        calls.queue.erase(it);
        break;
      }
    }
  }
  if (!call) {
    KLOG(Warn, kTarget, "write policy plugin answered for an unknown event: {}", line);
    return;
  }
  PluginDecision decision;
  if (out->action == "accept") {
    decision.action = PluginDecision::Action::accept;
  } else if (out->action == "reject") {
    decision = {PluginDecision::Action::reject, std::move(out->message)};
  } else if (out->action == "shadowReject") {
    decision = {PluginDecision::Action::shadow_reject, std::move(out->message)};
  } else {
    KLOG(Error, kTarget, "unknown action from write policy plugin: {}", line);
    count_error(errors);
    decision = {PluginDecision::Action::reject, kInternalError};
  }
  call->answer.send(std::move(decision));
}

Awaitable<void> pause(asio::steady_timer& timer, Clock::duration d) {
  timer.expires_after(d);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Answers the process's calls until it times out, its output ends or fails,
// or (once told to stop) nothing is pending; then fails what is left and ends
// the process group: SIGTERM, and SIGKILL 5 s later if any of it remains.
Awaitable<void> read_plugin_answers(ChildProcess child, asio::posix::stream_descriptor output,
                                    std::shared_ptr<PendingCalls> calls, std::atomic<uint64_t>* errors) {
  Wakeup& wake = *calls->wakeup;
  std::string partial;
  std::vector<char> buf(kBufferSize);
  bool stopping = false, armed = false;
  Ending ending = Ending::quiet;
  std::string read_error;
  for (;;) {
    const std::optional<Clock::time_point> oldest = calls->oldest_deadline();
    if (stopping && !oldest) break;
    if (!armed) {
      armed = true;
      output.async_wait(asio::posix::descriptor_base::wait_read,
                        [w = calls->wakeup](boost::system::error_code) { w->raise(kReadable); });
    }
    const bool woke = co_await wake.wait_until(oldest.value_or(Clock::time_point::max()));
    const uint32_t bits = wake.take();
    if (bits & kStop) stopping = true;
    if (bits & kReadable) {
      armed = false;
      ssize_t n;
      do {
        n = ::read(output.native_handle(), buf.data(), buf.size());
      } while (n < 0 && errno == EINTR);
      const bool at_end = n == 0;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        ending = Ending::read_failed;
        read_error = std::strerror(errno);
        break;
      }
      if (n > 0) partial.append(buf.data(), static_cast<size_t>(n));
      // A last line without its "\n" still counts at the end.
      if (at_end && !partial.empty()) partial += '\n';
      size_t start = 0, nl;
      bool bad = false;
      while ((nl = partial.find('\n', start)) != std::string::npos) {
        std::string_view line(partial.data() + start, nl - start);
        start = nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!is_valid_utf8(line)) {
          bad = true;
          break;
        }
        answer_line(*calls, line, errors);
      }
      partial.erase(0, start);
      if (bad) {
        ending = Ending::read_failed;
        read_error = "the output is not valid UTF-8";
        break;
      }
      if (at_end) {
        ending = stopping ? Ending::quiet : Ending::exited;
        break;
      }
      continue;
    }
    if (bits == 0 && !woke && oldest && Clock::now() >= *oldest) {
      ending = Ending::timed_out;
      break;
    }
  }

  switch (ending) {
    case Ending::quiet:
      break;
    case Ending::timed_out:
      KLOG(Error, kTarget, "write policy plugin timed out");
      count_error(errors);
      break;
    case Ending::exited:
      KLOG(Error, kTarget, "write policy plugin exited");
      count_error(errors);
      break;
    case Ending::read_failed:
      KLOG(Error, kTarget, "failed to read from write policy plugin: {}", read_error);
      count_error(errors);
      break;
  }
  std::deque<PendingCall> failed;
  {
    MutexLock lock(calls->mu);
    calls->closed = true;
    failed.swap(calls->queue);
  }
  if (!failed.empty()) KLOG(Error, kTarget, "{} events failed for want of a write policy plugin", failed.size());
  failed.clear();
  boost::system::error_code ec;
  output.close(ec);

  asio::steady_timer timer(co_await asio::this_coro::executor);
  child.signal_group(SIGTERM);
  const auto limit = Clock::now() + kTermGrace;
  auto step = std::chrono::milliseconds(1);
  while (!(child.reap() && child.group_gone())) {
    if (Clock::now() >= limit) {
      child.signal_group(SIGKILL);
      break;
    }
    co_await pause(timer, step);
    if (step < std::chrono::milliseconds(50)) step *= 2;
  }
  while (!child.reap()) co_await pause(timer, std::chrono::milliseconds(10));
}

// Starts a process for the driver; none (logged and counted) when it can't.
std::unique_ptr<PluginProcess> start_plugin(DriverContext& ctx, const asio::any_io_executor& driver_executor) {
  KLOG(Info, kTarget, "starting write policy plugin: {}", plugin_command_shown(ctx.command_line));
  int error = 0;
  std::optional<Spawned> s = spawn_sh(ctx.command_line, error);
  if (!s) {
    KLOG(Error, kTarget, "failed to start write policy plugin: {}", std::strerror(error));
    count_error(ctx.errors);
    return nullptr;
  }
  asio::any_io_executor reader_executor = make_strand(ctx.rt);
  auto calls = std::make_shared<PendingCalls>(std::make_shared<Wakeup>(reader_executor));
  asio::posix::stream_descriptor output(reader_executor, s->output);
  asio::co_spawn(reader_executor,
                 read_plugin_answers(ChildProcess(s->pid), std::move(output), calls, ctx.errors), asio::detached);
  asio::posix::stream_descriptor input(driver_executor, s->input);
  return std::make_unique<PluginProcess>(std::move(input), std::move(calls), modification_time(ctx.watched));
}

// Waits until the descriptor takes bytes or `deadline` passes; false then.
Awaitable<bool> writable_by(asio::posix::stream_descriptor& sd, Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(sd.get_executor());
  timer.expires_at(deadline);
  // Named first: no temporary of a destructor lives in the awaiting expression.
  auto writable = sd.async_wait(asio::posix::descriptor_base::wait_write, asio::as_tuple(asio::use_awaitable));
  auto expired = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto which = co_await (std::move(writable) || std::move(expired));
  co_return which.index() == 0;
}

// Writes all of the process's buffer; false when the pipe failed or stayed
// full past the oldest pending call's deadline.
Awaitable<bool> write_buffer(PluginProcess& p, uint64_t timeout_seconds) {
  size_t done = 0;
  while (done < p.buffer.size()) {
    const ssize_t n = ::write(p.input.native_handle(), p.buffer.data() + done, p.buffer.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const Clock::time_point deadline =
          p.calls->oldest_deadline().value_or(deadline_after(Clock::now(), timeout_seconds));
      if (co_await writable_by(p.input, deadline)) continue;
    }
    p.buffer.erase(0, done);
    co_return false;
  }
  p.buffer.clear();
  co_return true;
}

Awaitable<bool> write_line(PluginProcess& p, const std::string& line, uint64_t timeout_seconds) {
  p.buffer += line;
  if (p.buffer.size() < kBufferSize) co_return true;
  co_return co_await write_buffer(p, timeout_seconds);
}

// Closes the call channel when the driver ends, also when its task is
// dropped with the run time: later calls then fail at once.
struct ChannelCloser {
  std::shared_ptr<PluginClient::Calls> calls;
  ~ChannelCloser() { calls->channel.close(); }
};

Awaitable<void> run_plugin_driver(std::shared_ptr<DriverContext> ctx, std::shared_ptr<PluginClient::Calls> calls) {
  ChannelCloser closer{calls};
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::unique_ptr<PluginProcess> current;
  std::vector<PluginCall> batch;
  batch.reserve(kBatchSize);
  for (;;) {
    batch.clear();
    if (!co_await calls->channel.receive_some(batch, kBatchSize)) break;
    if (ctx->watched && current && modification_time(ctx->watched) != current->recorded) {
      KLOG(Info, kTarget, "write policy plugin changed, restarting it");
      current.reset();
    }
    for (PluginCall& call : batch) {
      const Clock::time_point deadline = deadline_after(Clock::now(), ctx->timeout_seconds);
      int attempts = 1;
      for (;;) {
        if (!current) {
          current = start_plugin(*ctx, executor);
          if (!current) break;  // the call fails with its answer dropped
        }
        bool registered = false, oldest = false;
        {
          MutexLock lock(current->calls->mu);
          if (!current->calls->closed) {
            oldest = current->calls->queue.empty();
            current->calls->queue.push_back(PendingCall{call.id, deadline, std::move(call.answer)});
            registered = true;
          }
        }
        if (registered) {
          // Deadlines only grow, so only a call that is now the oldest gives
          // the reader a new deadline to watch.
          if (oldest) current->calls->wakeup->raise(kWake);
          // A failed write leaves the call to the released process's reader.
          if (!co_await write_line(*current, call.line, ctx->timeout_seconds)) current.reset();
          break;
        }
        current.reset();
        if (attempts >= 2) break;
        ++attempts;
      }
    }
    if (current && !current->buffer.empty()) {
      if (!co_await write_buffer(*current, ctx->timeout_seconds)) current.reset();
    }
  }
  current.reset();
}

}  // namespace

std::shared_ptr<PluginClient> start_plugin_driver(Runtime& rt, std::string command_line, uint64_t timeout_seconds,
                                                  std::atomic<uint64_t>& errors) {
  auto ctx = std::make_shared<DriverContext>(DriverContext{rt, std::move(command_line), timeout_seconds, {}, &errors});
  ctx->watched = plugin_watched_path(ctx->command_line);
  auto calls = std::make_shared<PluginClient::Calls>();
  asio::co_spawn(make_strand(rt), run_plugin_driver(ctx, calls), asio::detached);
  return std::make_shared<PluginClient>(std::move(calls));
}

Awaitable<std::optional<PluginDecision>> ask_plugin(PluginClient& client, std::string id, std::string line) {
  auto [tx, rx] = AsyncOneShot<PluginDecision>::make();
  PluginCall call{std::move(id), std::move(line), std::move(tx)};
  const bool sent = co_await client.calls().channel.send(std::move(call));
  if (!sent) co_return std::nullopt;
  co_return co_await rx.wait();
}

}  // namespace kavro
