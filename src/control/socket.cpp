#include "control/socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/thread_annotations.h"
#include "base/unicode.h"
#include "base/unix_now.h"
#include "control/import_sink.h"
#include "control/protocol.h"
#include "deletion/select/select.h"
#include "log/log.h"
#include "repack/repack.h"
#include "runtime/async.h"
#include "store/store.h"

namespace kavro {

namespace {

using local = asio::local::stream_protocol;

constexpr const char* kControl = "kavro_relay::control";
constexpr std::string_view kDenied = "{\"error\":\"permission denied\"}\n";
// An import's lines handed to the importer at once: its own batch.
constexpr size_t kImportBatchLines = 1000;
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

// A refused peer is warned about at most once a minute, so a loop of
// attempts can't flood the log.
bool warn_due() {
  static Mutex mu;
  static std::optional<std::chrono::steady_clock::time_point> last GUARDED_BY(mu);
  const auto now = std::chrono::steady_clock::now();
  MutexLock lock(mu);
  if (last && now - *last < std::chrono::minutes(1)) return false;
  last = now;
  return true;
}

// The write side closed after the last reply, so the peer reads it and the
// end; what it still sends is read and dropped until it hangs up, so the
// close never resets a peer that is still reading.
Awaitable<void> close_after_replies(local::socket& socket) {
  using namespace asio::experimental::awaitable_operators;
  boost::system::error_code ec;
  socket.shutdown(local::socket::shutdown_send, ec);
  if (!ec) {
    asio::steady_timer deadline(socket.get_executor());
    deadline.expires_after(kLinger);
    char drain[512];
    for (;;) {
      auto r = co_await (socket.async_read_some(asio::buffer(drain), asio::as_tuple(asio::use_awaitable)) ||
                         deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (r.index() == 1) break;               // the deadline
      if (std::get<0>(std::get<0>(r))) break;  // the end, or an error
    }
  }
  socket.close(ec);
}

// One "permission denied" line for a peer that isn't the relay's user or root.
Awaitable<void> deny_peer(local::socket socket) {
  boost::system::error_code ec;
  co_await asio::async_write(socket, asio::buffer(kDenied.data(), kDenied.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    socket.close(ec);
    co_return;
  }
  auto closing = close_after_replies(socket);
  co_await std::move(closing);
}

// One connection's lines, through one 8192-byte buffer, so data lines that
// came with the request line are kept for the reads after it.
class ConnLines {
 public:
  explicit ConnLines(local::socket& socket) : socket_(socket) {}

  // Up to and including the next line feed, the end, or `limit` bytes; the
  // count, 0 at the end. Too long, not UTF-8 (unless `any_bytes`) and read
  // errors fail.
  Awaitable<Result<size_t>> read(std::string& line, size_t limit, bool any_bytes = false) {
    line.clear();
    while (line.size() < limit) {
      if (at_ == end_) {
        // A last line without its line feed came with the end: the read
        // after it never asks the socket again, which may not answer twice.
        if (at_end_) break;
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf_, sizeof buf_),
                                                        asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::eof || (!ec && n == 0)) {
          at_end_ = true;
          break;
        }
        if (ec) co_return Error(ec.message());
        at_ = 0;
        end_ = n;
      }
      bool ended = false;
      at_ += control::append_line_part(line, buf_ + at_, end_ - at_, limit, ended);
      if (ended) break;
    }
    if (line.empty()) co_return size_t{0};
    // An event line's text is judged with the event: bad UTF-8 is one more
    // refused line, never the end of the import.
    auto st = any_bytes ? control::check_line_length(line, limit) : control::check_line(line, limit);
    if (!st) co_return std::move(st).error();
    co_return line.size();
  }

 private:
  local::socket& socket_;
  char buf_[control::kReadBufferSize];
  size_t at_ = 0;
  size_t end_ = 0;
  bool at_end_ = false;
};

// One reply line, written whole; broken pipes are errors, never signals
// (asio sends stream sockets with MSG_NOSIGNAL). Once a write has failed the
// peer is gone and nothing more is written: a write after a broken pipe may
// never complete.
Awaitable<Status> send_reply(local::socket& socket, bool& broken, const control::Reply& reply) {
  if (broken) co_return Error("the client went away");
  std::string line;
  line.reserve(128);
  line += reply.to_json();
  line += '\n';
  boost::system::error_code ec;
  co_await asio::async_write(socket, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    broken = true;
    co_return Error(ec.message());
  }
  co_return Status();
}

Error task_failed() { return Error("the blocking task failed"); }

// The writer's answer, waited for on the blocking pool (its reply channel
// blocks the waiting thread).
template <typename T>
Awaitable<Result<T>> writer_answer(Runtime& rt, OneShotReceiver<Result<T>> rx) {
  auto receiver = std::make_shared<OneShotReceiver<Result<T>>>(std::move(rx));
  auto wait = [receiver] { return receiver->wait(); };
  auto waited = co_await run_blocking(rt, std::move(wait));
  if (!waited) co_return task_failed();
  if (!*waited) co_return writer_dropped_error();
  co_return std::move(**waited);
}

Awaitable<Result<uint64_t>> queue_deletion(Runtime& rt, const Writer& writer, SpecTarget target) {
  auto [tx, rx] = one_shot<QueuedSpec>();
  Spec spec;
  spec.target = std::move(target);
  auto box = std::make_unique<WriterRequest::DeletionBox>(WriterRequest::DeletionBox{std::move(spec), std::move(tx)});
  if (writer.send(WriterRequest{WriterRequest::QueueDeletion{std::move(box)}})) co_return writer_gone_error();
  auto answered = co_await writer_answer<std::shared_ptr<const Spec>>(rt, std::move(rx));
  if (!answered) co_return std::move(answered).error();
  co_return (*answered)->id;
}

Awaitable<Result<control::Reply>> run_delete(ConnLines& lines, const control::Request::Delete& req,
                                              const ControlServices& sv) {
  Runtime& rt = *sv.rt;
  std::shared_ptr<Store> store = sv.store;
  SpecTarget target;
  if (req.ids) {
    std::vector<Bytes32> ids;
    std::string line;
    for (;;) {
      auto n = co_await lines.read(line, control::REQUEST_LINE_LIMIT);
      if (!n) co_return std::move(n).error();
      if (*n == 0) break;
      const std::string_view trimmed = trim_unicode_white_space(line);
      if (trimmed.empty()) continue;
      auto id = parse_event_id_line(trimmed);
      if (!id) co_return std::move(id).error();
      ids.push_back(*id);
    }
    auto shared_ids = std::make_shared<std::vector<Bytes32>>(std::move(ids));
    auto select = [store, shared_ids] { return select_by_ids(*store, *shared_ids); };
    auto selected = co_await run_blocking(rt, std::move(select));
    if (!selected) co_return task_failed();
    if (!*selected) co_return std::move(*selected).error();
    target = SeqsTarget{std::move(**selected)};
  } else {
    auto filter = deletion_spec_from_args(req.filter ? std::optional<std::string_view>(*req.filter) : std::nullopt,
                                          req.age, unix_now(), store->settings().indexed_tags);
    if (!filter) co_return std::move(filter).error();
    auto shared_filter = std::make_shared<Filter>(std::move(*filter));
    const std::optional<std::string> text = req.filter;
    const bool age_given = req.age.has_value();
    auto build = [store, shared_filter, text, age_given, search = sv.search] {
      return deletion_target_from_filter(*store, std::move(*shared_filter),
                                         text ? std::optional<std::string_view>(*text) : std::nullopt, age_given,
                                         search.get());
    };
    auto built = co_await run_blocking(rt, std::move(build));
    if (!built) co_return task_failed();
    if (!*built) co_return std::move(*built).error();
    target = std::move(**built);
  }
  auto queued = co_await queue_deletion(rt, sv.writer, std::move(target));
  if (!queued) co_return std::move(queued).error();
  co_return control::Reply{control::Reply::Queued{*queued}};
}

Awaitable<Result<control::Reply>> run_cancel(const control::Request::Cancel& req, const ControlServices& sv) {
  auto [tx, rx] = one_shot<Status>();
  if (sv.writer.send(WriterRequest{WriterRequest::CancelDeletion{req.id, std::move(tx)}})) co_return writer_gone_error();
  auto answered = co_await writer_answer<void>(*sv.rt, std::move(rx));
  if (!answered) co_return std::move(answered).error();
  co_return control::Reply{control::Reply::Cancelled{req.id}};
}

// Progress lines from the repack's thread to the connection's task. Sending
// never waits; the task is woken by cancelling its timer on its own strand.
struct ProgressLines {
  explicit ProgressLines(const asio::any_io_executor& ex) : wake(ex) {}
  Mutex mu;
  std::deque<std::string> lines GUARDED_BY(mu);
  bool closed GUARDED_BY(mu) = false;
  asio::steady_timer wake;

  static void push(const std::shared_ptr<ProgressLines>& self, std::string line, bool close) {
    {
      MutexLock lock(self->mu);
      if (close) self->closed = true;
      else self->lines.push_back(std::move(line));
    }
    asio::post(self->wake.get_executor(), [self] { self->wake.cancel(); });
  }
};

control::WireDuration wire(std::chrono::nanoseconds d) {
  const auto count = static_cast<uint64_t>(std::max<int64_t>(d.count(), 0));
  return {count / 1000000000u, static_cast<uint32_t>(count % 1000000000u)};
}

Awaitable<Result<control::Reply>> run_repack(local::socket& socket, bool& broken,
                                             const control::Request::Repack& req, const ControlServices& sv) {
  auto progress = std::make_shared<ProgressLines>(socket.get_executor());
  std::shared_ptr<Store> store = sv.store;
  const bool bodies = req.bodies;
  const auto threads = static_cast<unsigned>(req.threads);
  auto outcome = std::make_shared<std::optional<Result<Repacked>>>();
  sv.rt->spawn_blocking([store, bodies, threads, progress, outcome]() mutable {
    ProgressSink sink = [progress](const std::string& line) { ProgressLines::push(progress, line, false); };
    try {
      outcome->emplace(repack_start(*store, bodies, threads, sink));
    } catch (...) {
    }
    store.reset();
    ProgressLines::push(progress, {}, true);
  });
  bool forwarding = true;
  for (;;) {
    std::optional<std::string> next;
    bool done = false;
    {
      MutexLock lock(progress->mu);
      if (!progress->lines.empty()) {
        next = std::move(progress->lines.front());
        progress->lines.pop_front();
      } else {
        done = progress->closed;
      }
    }
    if (next) {
      if (forwarding) {
        const control::Reply reply{control::Reply::Progress{std::move(*next)}};
        auto sent = co_await send_reply(socket, broken, reply);
        if (!sent) forwarding = false;
      }
      continue;
    }
    if (done) break;
    progress->wake.expires_at(asio::steady_timer::time_point::max());
    co_await progress->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (!*outcome) co_return task_failed();
  if (!**outcome) co_return std::move(**outcome).error();
  const Repacked& r = ***outcome;
  control::Repacked wire_form;
  wire_form.tables = r.tables;
  wire_form.before = r.before;
  wire_form.after = r.after;
  wire_form.elapsed = wire(r.elapsed);
  wire_form.paused = wire(r.paused);
  co_return control::Reply{control::Reply::Repacked{std::move(wire_form)}};
}

uint64_t refused_count(const control::Tally& tally) {
  uint64_t n = 0;
  for (const auto& [reason, count] : tally.refused) n += count;
  return n;
}

void push_lines(ImportSink& sink, std::vector<std::string>& batch) {
  for (std::string& l : batch) sink.push(std::move(l));
  batch.clear();
}

// The lines go to the importer a batch at a time on the blocking pool, where
// its checks and its waits for the writer may block; the next batch is read
// only once the last one is handed over, so the client is read as fast as the
// writer keeps up. A failure drops the importer: lines not yet handed over
// are never checked, and what the writer has stays stored.
Awaitable<Result<control::Reply>> run_import(ConnLines& lines, const control::Request::Import& req,
                                             const ControlServices& sv) {
  if (sv.start_import == nullptr) co_return Error("import through the relay is not available in this build");
  KLOG(Info, kControl, "importing events");
  std::shared_ptr<ImportSink> sink = sv.start_import(sv.writer, sv.store, req.verify);
  auto batch = std::make_shared<std::vector<std::string>>();
  batch->reserve(kImportBatchLines);
  std::string line;
  for (;;) {
    auto n = co_await lines.read(line, control::EVENT_LINE_LIMIT, true);
    if (!n) co_return std::move(n).error();
    if (*n == 0) break;
    const std::string_view trimmed = trim_unicode_white_space(line);
    if (trimmed.empty()) continue;
    if (trimmed.size() == line.size()) batch->push_back(std::move(line));
    else batch->emplace_back(trimmed);
    line = std::string();
    if (batch->size() < kImportBatchLines) continue;
    auto push = [sink, batch] {
      push_lines(*sink, *batch);
      return true;
    };
    auto pushed = co_await run_blocking(*sv.rt, std::move(push));
    if (!pushed) co_return task_failed();
  }
  auto finish = [sink, batch] {
    push_lines(*sink, *batch);
    return sink->finish();
  };
  auto finished = co_await run_blocking(*sv.rt, std::move(finish));
  if (!finished) co_return task_failed();
  const control::Tally& tally = *finished;
  KLOG(Info, kControl, "imported {} events: {} stored, {} as history, {} here already, {} refused", tally.total(),
       tally.stored, tally.archived, tally.duplicate, refused_count(tally));
  co_return control::Reply{control::Reply::Imported{std::move(*finished)}};
}

Awaitable<Result<control::Reply>> run_request(local::socket& socket, bool& broken, ConnLines& lines,
                                              const ControlServices& sv) {
  std::string line;
  auto n = co_await lines.read(line, control::REQUEST_LINE_LIMIT);
  if (!n) co_return std::move(n).error();
  auto request = control::decode_request(line);
  if (!request) co_return std::move(request).error();
  if (auto* d = std::get_if<control::Request::Delete>(&request->what)) {
    auto r = co_await run_delete(lines, *d, sv);
    co_return r;
  }
  if (auto* c = std::get_if<control::Request::Cancel>(&request->what)) {
    auto r = co_await run_cancel(*c, sv);
    co_return r;
  }
  if (auto* p = std::get_if<control::Request::Repack>(&request->what)) {
    auto r = co_await run_repack(socket, broken, *p, sv);
    co_return r;
  }
  auto& i = std::get<control::Request::Import>(request->what);
  auto r = co_await run_import(lines, i, sv);
  co_return r;
}

Awaitable<void> serve_connection(local::socket socket, ControlServices sv) {
  bool broken = false;
  {
    ConnLines lines(socket);
    auto done = co_await run_request(socket, broken, lines, sv);
    Status failed;
    if (done) {
      auto sent = co_await send_reply(socket, broken, *done);
      if (!sent) failed = std::move(sent);
    } else {
      failed = std::move(done).error();
    }
    if (!failed) {
      auto reply = control::Reply::failure(failed.error());
      auto ignored = co_await send_reply(socket, broken, reply);
      (void)ignored;
    }
  }
  // The writer and the store are let go before the connection lingers.
  sv.store.reset();
  boost::system::error_code ec;
  if (broken) {
    socket.close(ec);
    co_return;
  }
  auto closing = close_after_replies(socket);
  co_await std::move(closing);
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

Awaitable<void> accept_loop(std::shared_ptr<ControlListener::Impl> listener, ControlServices services,
                            CancelToken stop) {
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
      KLOG(Warn, kControl, "couldn't accept on the control socket: {}", ec.message());
      asio::steady_timer pause(listener->acceptor.get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    auto ex = socket.get_executor();
    if (peer_permitted(socket.native_handle())) {
      asio::co_spawn(ex, serve_connection(std::move(socket), services), asio::detached);
    } else {
      if (warn_due()) KLOG(Warn, kControl, "refused a control connection from another user");
      asio::co_spawn(ex, deny_peer(std::move(socket)), asio::detached);
    }
  }
  boost::system::error_code ignored;
  listener->acceptor.close(ignored);
}

}  // namespace

Awaitable<void> serve_control(ControlListener listener, ControlServices services, CancelToken stop) {
  // The loop runs on the acceptor's strand, where the stop closes it.
  std::shared_ptr<ControlListener::Impl> impl = listener.impl();
  auto ex = impl->acceptor.get_executor();
  co_await asio::co_spawn(ex, accept_loop(std::move(impl), std::move(services), std::move(stop)), asio::use_awaitable);
}

Awaitable<void> handle_control_connection(int fd, ControlServices services) {
  auto ex = co_await asio::this_coro::executor;
  local::socket socket(ex, local(), fd);
  auto serving = serve_connection(std::move(socket), std::move(services));
  co_await std::move(serving);
}

void remove_control_socket(const std::string& path) { (void)::unlink(path.c_str()); }

}  // namespace kavro
