// The HTTP/1.1 server on Boost.Beast: one accept loop on a strand of its own,
// each connection on a strand of its own, keep-alive with time-outs, the
// hand-over of a connection after a 101 answer, and the graceful stop.
#include <cstring>
#include <ctime>
#include <exception>
#include <map>

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

#include "http/ascii.h"
#include "http/http.h"
#include "base/random.h"
#include "http/log_target.h"
#include "log/log.h"

namespace kavro::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// No route reads a body; one is read (and dropped) only to keep the
// connection in step, up to this size.
constexpr uint64_t kMaxBody = 64 * 1024;

// Beast's timed stream over any stream socket.
using ConnStream = beast::basic_stream<asio::generic::stream_protocol, asio::any_io_executor>;

struct Conn {
  explicit Conn(Stream s) : stream(std::move(s)) {}
  ConnStream stream;
  // On the connection's strand. `reading`: waiting for a request or reading
  // one (closed at once by a graceful stop); `busy`: a request in progress;
  // `gone`: handed over or closed.
  enum class Phase { reading, busy, gone } phase = Phase::reading;
};

struct Core {
  Core(asio::any_io_executor s, std::shared_ptr<const Router> r, ServeOptions o)
      : strand(s), router(std::move(r)), options(std::move(o)), drained(s) {}
  asio::any_io_executor strand;
  std::shared_ptr<const Router> router;
  ServeOptions options;
  // Set before the connections are told, so that one between two requests
  // sees it when it has not seen the notice.
  std::atomic<bool> stopping{false};
  // The rest on the strand.
  Listener* listener = nullptr;  // while the accept loop runs
  std::map<uint64_t, std::shared_ptr<Conn>> conns;
  uint64_t next_id = 0;
  asio::steady_timer drained;  // cancelled when the last connection has left after the stop

  // On the strand: the graceful stop.
  void begin_stop() {
    if (stopping.exchange(true)) return;
    if (listener) listener->close();
    for (auto& [id, c] : conns) {
      asio::post(c->stream.get_executor(), [c = c] {
        if (c->phase == Conn::Phase::reading) c->stream.close();
      });
    }
  }

  // On the strand: the server is gone without a graceful stop.
  void abort_all() {
    for (auto& [id, c] : conns) {
      asio::post(c->stream.get_executor(), [c = c] {
        if (c->phase != Conn::Phase::gone) c->stream.close();
      });
    }
  }
};

Response status_only(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

std::string lower_ascii(std::string_view s);

// Comma-separated tokens with optional white space around them (empty items allowed).
bool token_list(std::string_view v) {
  for (;;) {
    auto comma = v.find(',');
    for (unsigned char c : trim_ows(v.substr(0, comma))) {
      if (!is_token_char(c)) return false;
    }
    if (comma == std::string_view::npos) return true;
    v.remove_prefix(comma + 1);
  }
}

// Beast refuses a whole request whose connection header is no token list;
// here such a line is only one the upgrade check skips. Before the head is
// parsed, such lines get a stand-in name of the same length (random per
// process, so no client sends it), and the request names them again.
struct StandIns {
  std::string connection, proxy_connection;
};

const StandIns& stand_ins() {
  static const StandIns names = [] {
    auto random_name = [](size_t n) {
      std::string out(n, 'x');
      unsigned char bytes[32];
      os_random(bytes, n);
      for (size_t i = 0; i < n; ++i) out[i] = "abcdefghijklmnopqrstuvwxyz0123456789"[bytes[i] % 36];
      return out;
    };
    return StandIns{random_name(10), random_name(16)};
  }();
  return names;
}

// The value Beast reads for a header line whose own part is `value` and whose
// CRLF is at `end` in `head`: lines after it that begin with a space or a tab
// continue it (obsolete line folding), joined by a space.
std::string folded_value(std::string_view head, std::string_view value, size_t end) {
  std::string out(value);
  while (end + 2 < head.size() && (head[end + 2] == ' ' || head[end + 2] == '\t')) {
    const size_t start = end + 2;
    end = head.find("\r\n", start);
    if (end == std::string_view::npos) end = head.size();
    out += ' ';
    out += head.substr(start, end - start);
  }
  return out;
}

}  // namespace

void rename_unparsable_connection_lines(char* head, size_t size) {
  std::string_view all(head, size);
  size_t pos = all.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < size) {
    size_t start = pos + 2;
    size_t end = all.find("\r\n", start);
    if (end == std::string_view::npos) end = size;
    std::string_view line = all.substr(start, end - start);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view name = line.substr(0, colon);
      const std::string* stand_in = nullptr;
      if (detail::equal_ignoring_case(name, "connection")) stand_in = &stand_ins().connection;
      else if (detail::equal_ignoring_case(name, "proxy-connection")) stand_in = &stand_ins().proxy_connection;
      if (stand_in && !token_list(folded_value(all, line.substr(colon + 1), end)))
        std::memcpy(head + start, stand_in->data(), name.size());
    }
    pos = end;
  }
}

std::string request_header_name(std::string_view sent) {
  if (sent == stand_ins().connection) return "connection";
  if (sent == stand_ins().proxy_connection) return "proxy-connection";
  return lower_ascii(sent);
}

namespace {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// "Sun, 06 Nov 1994 08:49:37 GMT", the form every HTTP date takes.
std::string http_date() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm t{};
  gmtime_r(&now, &t);
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDays[t.tm_wday], t.tm_mday, kMonths[t.tm_mon],
                     t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
}

struct Framing {
  bool head_request = false;  // HEAD: the head only
  bool close = false;         // the connection ends after this answer
  bool keep_alive_1_0 = false;  // an HTTP/1.0 client asked to keep the connection
};

// The answer's head, with the framing the server owns: content-length from
// the body (a HEAD answer keeps the one its handler gave), the connection
// header, the date.
std::string render_head(const Response& res, const Framing& f) {
  std::string_view reason = bhttp::obsolete_reason(bhttp::int_to_status(res.status));
  if (reason == "<unknown-status>") reason = "";
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", res.status, reason);
  const bool bodiless = res.status < 200 || res.status == 204 || res.status == 304;
  const bool switching = res.status == 101;
  bool length_given = false;
  bool date_given = false;
  for (const Header& h : res.headers) {
    if (h.name == "transfer-encoding") continue;
    if (h.name == "content-length") {
      if (bodiless || !f.head_request || length_given) continue;
      length_given = true;
    }
    if (h.name == "connection" && !switching) continue;
    if (h.name == "date") date_given = true;
    out += h.name;
    out += ": ";
    out += h.value;
    out += "\r\n";
  }
  if (!bodiless && !length_given) out += fmt::format("content-length: {}\r\n", res.body.size());
  if (!switching) {
    if (f.close) out += "connection: close\r\n";
    else if (f.keep_alive_1_0) out += "connection: keep-alive\r\n";
  }
  if (res.status >= 200 && !date_given) out += fmt::format("date: {}\r\n", http_date());
  out += "\r\n";
  return out;
}

Awaitable<bool> write_answer(Conn& c, const Response& res, const Framing& f, std::chrono::milliseconds limit) {
  std::string head = render_head(res, f);
  const bool with_body = !f.head_request && res.status >= 200 && res.status != 204 && res.status != 304;
  std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(with_body ? std::string_view(res.body)
                                                                                       : std::string_view())};
  c.stream.expires_after(limit);
  auto [ec, n] = co_await asio::async_write(c.stream, buffers, asio::as_tuple(asio::use_awaitable));
  (void)n;
  c.stream.expires_never();
  co_return !ec;
}

// Serves requests until the connection ends or is handed over.
Awaitable<void> run_connection(std::shared_ptr<Core> core, std::shared_ptr<Conn> c,
                               std::optional<tcp::endpoint> peer) {
  const ServeOptions& o = core->options;
  beast::flat_buffer buffer;
  bool first = true;
  for (;;) {
    c->phase = Conn::Phase::reading;
    if (core->stopping) break;
    if (buffer.size() == 0) {
      // Waiting for the next request: a new connection has the head's time,
      // a kept-alive one the idle time.
      c->stream.expires_after(first ? o.head_timeout : o.idle_timeout);
      auto [ec, n] = co_await c->stream.async_read_some(buffer.prepare(4096), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      buffer.commit(n);
    }
    first = false;
    // From the request's first byte, its head (and a body) within the head's time.
    c->stream.expires_after(o.head_timeout);
    size_t head_end = std::string_view::npos;
    bool read_failed = false;
    for (;;) {
      std::string_view have(static_cast<const char*>(buffer.data().data()), buffer.size());
      head_end = have.find("\r\n\r\n");
      if (head_end != std::string_view::npos || have.size() > o.max_head_bytes) break;
      auto [ec, n] = co_await c->stream.async_read_some(buffer.prepare(4096), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        read_failed = true;
        break;
      }
      buffer.commit(n);
    }
    if (read_failed) break;
    if (head_end == std::string_view::npos || head_end + 4 > o.max_head_bytes) {
      c->phase = Conn::Phase::busy;
      const Response refusal = status_only(431);
      const Framing closing{.close = true};
      co_await write_answer(*c, refusal, closing, o.idle_timeout);
      break;
    }
    rename_unparsable_connection_lines(static_cast<char*>(buffer.data().data()), head_end + 2);
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<uint32_t>(std::min<size_t>(o.max_head_bytes, UINT32_MAX)));
    parser.body_limit(kMaxBody);
    auto [ec, n] = co_await bhttp::async_read(c->stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)n;
    c->stream.expires_never();
    if (ec) {
      std::optional<unsigned> refusal;
      if (ec == bhttp::error::header_limit) refusal = 431;
      else if (ec == bhttp::error::body_limit) refusal = 413;
      else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
               ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message)
        refusal = 400;
      if (refusal && c->stream.socket().is_open()) {
        c->phase = Conn::Phase::busy;
        // (Named: g++ 12 mishandles temporaries inside a co_await expression.)
        const Response answer = status_only(*refusal);
        const Framing closing{.close = true};
        co_await write_answer(*c, answer, closing, o.idle_timeout);
      }
      break;
    }

    const auto& req = parser.get();
    Request request;
    request.method = std::string(req.method_string());
    request.target = std::string(req.target());
    request.headers.reserve(std::distance(req.begin(), req.end()));
    for (const auto& field : req) request.headers.push_back({request_header_name(field.name_string()), std::string(field.value())});
    request.peer = peer;
    request.upgradable = req.version() == 11;
    Framing framing{.head_request = request.method == "HEAD",
                    .close = !req.keep_alive(),
                    .keep_alive_1_0 = req.version() == 10 && req.keep_alive()};

    c->phase = Conn::Phase::busy;
    Response res;
    try {
      res = co_await core->router->handle(std::move(request));
    } catch (const std::exception& e) {
      KLOG(Error, kHttpLog, "an HTTP handler failed: {}", e.what());
      res = status_only(500);
      framing.close = true;
    }
    const bool upgrade = res.status == 101 && res.take_over;
    if (res.status == 101 && !res.take_over) framing.close = true;
    if (core->stopping || header_has_token(res.headers, "connection", "close")) framing.close = true;
    if (!co_await write_answer(*c, res, framing, o.idle_timeout)) break;
    if (upgrade) {
      // The connection leaves the server with every byte read past the head.
      c->phase = Conn::Phase::gone;
      auto rest = buffer.data();
      std::string already_read(static_cast<const char*>(rest.data()), rest.size());
      auto take_over = std::move(res.take_over);
      take_over(TakenOver{c->stream.release_socket(), std::move(already_read)});
      co_return;
    }
    if (framing.close) break;
  }
  c->phase = Conn::Phase::gone;
  boost::system::error_code ec;
  c->stream.socket().shutdown(Stream::shutdown_send, ec);
  c->stream.close();
}

bool connection_level(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_refused ||
         ec == asio::error::connection_reset;
}

std::string error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return Error::from_errno(ec.value()).message();
  return ec.message();
}

bool on_strand(const asio::any_io_executor& ex) {
  return ex.target<asio::strand<asio::io_context::executor_type>>() != nullptr ||
         ex.target<asio::strand<asio::any_io_executor>>() != nullptr;
}

// An acceptor of any stream protocol; each connection on a strand of its own,
// on one of the run time's connection loops.
template <typename Protocol>
class AcceptorListener final : public Listener {
 public:
  using Acceptor = asio::basic_socket_acceptor<Protocol>;
  // On an acceptor the caller keeps.
  explicit AcceptorListener(Acceptor& borrowed) : acceptor_(borrowed), pause_(acceptor_.get_executor()) {}
  explicit AcceptorListener(Acceptor&& owned, LostConnection lost = nullptr)
      : owned_(std::move(owned)), acceptor_(*owned_), pause_(acceptor_.get_executor()), lost_(std::move(lost)) {}

  Awaitable<Result<Accepted>> accept() override {
    auto& ctx = static_cast<asio::io_context&>(asio::query(acceptor_.get_executor(), asio::execution::context));
    for (;;) {
      if (closed_) co_return Error("the listener is closed");
      auto [ec, socket] = co_await acceptor_.async_accept(connection_strand(ctx),
                                                          asio::as_tuple(asio::use_awaitable));
      if (closed_) co_return Error("the listener is closed");
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return Error("the server was cancelled");
        if (connection_level(ec)) {
          if (lost_) lost_(Error(error_text(ec)));
          continue;
        }
        if (ec == asio::error::bad_descriptor)
          co_return Error::from_errno(ec.value()).context("the listener failed");
        if (lost_) lost_(Error(error_text(ec)));
        else KLOG(Error, kHttpLog, "accept error: {}", error_text(ec));
        pause_.expires_after(1s);
        co_await pause_.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      std::optional<tcp::endpoint> peer;
      if constexpr (std::is_same_v<Protocol, tcp>) {
        boost::system::error_code peer_ec;
        peer = socket.remote_endpoint(peer_ec);
        if (peer_ec) continue;  // gone before it was served
      }
      co_return Accepted{Stream(std::move(socket)), peer};
    }
  }

  void close() override {
    closed_ = true;
    boost::system::error_code ec;
    acceptor_.close(ec);
    pause_.cancel();
  }

 private:
  std::optional<Acceptor> owned_;
  Acceptor& acceptor_;
  asio::steady_timer pause_;  // the wait after an accept error
  LostConnection lost_;
  bool closed_ = false;
};

Awaitable<Status> accept_loop(Listener& listener, std::shared_ptr<Core> core, asio::io_context& ctx) {
  core->listener = &listener;
  std::optional<CancelCallback> on_stop;
  if (core->options.graceful) {
    on_stop.emplace(core->options.graceful->on_cancel(
        [core] { asio::post(core->strand, [core] { core->begin_stop(); }); }));
  }
  // However the loop ends, the listener is no longer touched; without a
  // graceful stop the connections still held are closed.
  struct Leave {
    Core& core;
    bool drained = false;
    ~Leave() {
      core.listener = nullptr;
      if (!drained) core.abort_all();
    }
  } leave{*core};

  std::optional<Error> failure;
  while (!core->stopping) {
    auto accepted = co_await listener.accept();
    if (core->stopping) break;
    if (!accepted) {
      failure.emplace(std::move(accepted).error());
      break;
    }
    Stream socket = std::move(accepted->socket);
    // Each connection needs a strand of its own: the graceful stop closes it from there.
    if (!on_strand(socket.get_executor())) {
      boost::system::error_code ec;
      auto protocol = socket.local_endpoint(ec).protocol();
      if (ec) continue;  // gone before it was served
      int fd = socket.release(ec);
      if (ec) continue;
      socket = Stream(connection_strand(ctx), protocol, fd);
    }
    if (core->options.nodelay) set_tcp_nodelay(socket);
    auto c = std::make_shared<Conn>(std::move(socket));
    uint64_t id = core->next_id++;
    core->conns.emplace(id, c);
    auto ex = c->stream.get_executor();
    asio::co_spawn(ex, run_connection(core, c, accepted->peer), [core, id](std::exception_ptr) {
      asio::post(core->strand, [core, id] {
        core->conns.erase(id);
        if (core->conns.empty()) core->drained.cancel();
      });
    });
  }
  if (failure) co_return std::move(*failure);
  // The graceful stop: idle and reading connections are being closed;
  // requests in progress get their answers.
  while (!core->conns.empty()) {
    core->drained.expires_at(asio::steady_timer::time_point::max());
    co_await core->drained.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  leave.drained = true;
  co_return Status();
}

}  // namespace

std::unique_ptr<Listener> tcp_listener(tcp::acceptor acceptor) {
  return std::make_unique<AcceptorListener<tcp>>(std::move(acceptor));
}

std::unique_ptr<Listener> unix_listener(asio::local::stream_protocol::acceptor acceptor, LostConnection lost) {
  return std::make_unique<AcceptorListener<asio::local::stream_protocol>>(std::move(acceptor), std::move(lost));
}

Awaitable<Status> serve(Listener& listener, std::shared_ptr<const Router> router, ServeOptions options) {
  auto ex = co_await asio::this_coro::executor;
  auto& ctx = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
  auto core = std::make_shared<Core>(asio::make_strand(ctx), std::move(router), std::move(options));
  co_return co_await asio::co_spawn(core->strand, accept_loop(listener, core, ctx), asio::use_awaitable);
}

Awaitable<Status> serve(tcp::acceptor& listener, std::shared_ptr<const Router> router, ServeOptions options) {
  AcceptorListener<tcp> over(listener);
  co_return co_await serve(over, std::move(router), std::move(options));
}

}  // namespace kavro::http
