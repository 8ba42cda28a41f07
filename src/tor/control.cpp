/*
 * Speaks tor's line protocol over a unix socket and sorts what comes back into replies and events.
 * A command is posted to the connection's strand, queued, and written by pump() once the one
 * before it has been answered. The read loop feeds incoming bytes to ReplyReader, then hands a
 * reply to the command in flight and an event to the streams that want its keyword. Connection
 * state lives on the strand without a lock; a stream's state is shared with its subscriber's task
 * and has a mutex. Whichever side finishes first, end() closes the socket, fails the waiting
 * commands and ends the streams.
 */
#include "tor/control.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <functional>
#include <set>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include "base/text.h"
#include "base/thread_annotations.h"
#include "log/log.h"
#include "runtime/async_oneshot.h"
#include "tor/log_target.h"

namespace kavro::tor {

namespace {


using Socket = asio::local::stream_protocol::socket;

// Values in the system category are errno numbers, so they become errno errors. Asio's end of
// file, for one, belongs to another category: its number read as an errno would name an unrelated
// fault, so only its message is kept.
Error from_asio(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return Error::from_errno(ec.value());
  return Error(ec.message());
}

// The first word of a command line, which names it in errors (never the
// rest: AUTHENTICATE carries the cookie).
std::string command_keyword(std::string_view line) {
  // Without a space find() gives npos, and substr then takes the whole line as the keyword.
  auto space = line.find(' ');
  return std::string(line.substr(0, space));
}

// A text for an error message: printable ASCII as it is, other bytes as \xNN.
std::string quote_for_error(std::string_view text) {
  std::string out;
  // Taken as unsigned, so that a byte such as 0xE9 counts as 233, falls outside the printable
  // range and comes out as \xe9.
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F) out += static_cast<char>(c);
    else out += fmt::format("\\x{:02x}", c);
  }
  return out;
}

// Keywords go into the SETEVENTS line unquoted, so a space or line break let through here would
// change the command that is sent.
bool event_keyword_ok(std::string_view k) {
  return !k.empty() && std::all_of(k.begin(), k.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

}  // namespace

// ---- event streams ----

struct EventStream::State {
  std::vector<std::string> keywords;  // constant after construction

  // Needed because push() and end() run on the connection's strand while next() runs on the
  // subscriber's executor.
  mutable Mutex mu;
  std::deque<Event> queue GUARDED_BY(mu);
  bool ended GUARDED_BY(mu) = false;
  std::optional<Error> lost GUARDED_BY(mu);
  // There is room for one waiter, and a later one replaces it, so a stream is to be read by one
  // task at a time.
  std::function<void()> waiter GUARDED_BY(mu);  // resumes a waiting next()

  bool wants(std::string_view keyword) const {
    return std::find(keywords.begin(), keywords.end(), keyword) != keywords.end();
  }

  // Takes the waiter out under the lock, so it is resumed at most once, and calls it after the
  // lock is released. With nobody waiting this does nothing: the next call of next() sees the
  // queue or the end by itself.
  void wake() {
    std::function<void()> w;
    {
      MutexLock lock(mu);
      w = std::move(waiter);
      waiter = nullptr;
    }
    if (w) w();
  }

  void push(Event event) {
    {
      MutexLock lock(mu);
      if (ended) return;
      // At the limit the oldest event makes room for the new one, so a slow reader loses old
      // events and memory stays bounded.
      if (queue.size() >= kMaxQueuedEvents) {
        queue.pop_front();
        KLOG(Debug, kTorLog, "dropped an unread {} event", event.keyword);
      }
      queue.push_back(std::move(event));
    }
    wake();
  }

  void end(std::optional<Error> why) {
    {
      MutexLock lock(mu);
      // The first end wins; a later one can't replace the reason.
      if (ended) return;
      ended = true;
      lost = std::move(why);
    }
    wake();
  }

  // Resumes at once when an event is queued, the stream has ended or `until`
  // is cancelled; else when one of those happens.
  Awaitable<void> wait(CancelToken until) {
    auto init = [this, until](auto handler) {
      // std::function needs a copyable target and the completion handler may only be movable, so
      // it is held through a shared pointer.
      auto h = std::make_shared<decltype(handler)>(std::move(handler));
      std::function<void()> resume = [h] {
        // Posted to the handler's own executor, so the subscriber resumes there and not inside
        // push(), end() or the cancelling call.
        auto ex = asio::get_associated_executor(*h);
        asio::post(ex, [h]() mutable { std::move (*h)(); });
      };
      {
        MutexLock lock(mu);
        // The check and the storing of the waiter share one lock. An event pushed before it is
        // seen in the queue, and one pushed after it finds the waiter; there is no gap in which a
        // wake-up could be lost.
        if (queue.empty() && !ended && !until.is_cancelled()) {
          waiter = std::move(resume);
          return;
        }
      }
      resume();
    };
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(init, asio::use_awaitable);
  }
};

Awaitable<std::optional<Event>> EventStream::next(CancelToken until) {
  // A copy held by this coroutine keeps the state alive across the wait, even if the EventStream
  // is destroyed meanwhile.
  auto state = state_;
  // A wake-up says only that something may have changed, so each round looks again: first the
  // queue, then the end, then the token. That order hands out events queued before the end or the
  // cancel.
  for (;;) {
    {
      MutexLock lock(state->mu);
      if (!state->queue.empty()) {
        Event e = std::move(state->queue.front());
        state->queue.pop_front();
        co_return e;
      }
      if (state->ended) co_return std::nullopt;
    }
    if (until.is_cancelled()) co_return std::nullopt;
    // Set up before the wait looks at the token, so a cancel in between still wakes it.
    CancelCallback on_cancel = until.on_cancel([state] { state->wake(); });
    auto waiting = state->wait(until);
    co_await std::move(waiting);
  }
}

bool EventStream::ended() const {
  MutexLock lock(state_->mu);
  return state_->ended;
}

std::optional<Error> EventStream::lost() const {
  MutexLock lock(state_->mu);
  return state_->lost;
}

// ---- the connection ----

struct ControlConnection::Impl : std::enable_shared_from_this<Impl> {
  struct Pending {
    // An empty line is free to serve as this marker because command() refuses empty lines.
    std::string line;          // empty: SETEVENTS for the live streams, made when it is sent
    std::string keyword;
    AsyncOneShot<Result<Reply>>::Sender reply;
  };
  Impl(asio::any_io_executor s, Socket sock) : strand(std::move(s)), socket(std::move(sock)) {}

  asio::any_io_executor strand;

  // Everything below is touched on the strand only.
  Socket socket;
  std::deque<Pending> queued;
  std::optional<Pending> in_flight;
  // async_write keeps only a view of its buffer, so the bytes must live here until the write
  // completes.
  std::string wire;  // the line being written
  // Weak, so that a subscriber gives up its stream just by dropping it; setevents_line() later
  // removes what has expired.
  std::vector<std::weak_ptr<EventStream::State>> streams;
  bool ended = false;
  std::optional<Error> end_error;  // why it ended; none when close() ended it

  ReplyReader reader;

  void enqueue(Pending p) {
    if (ended) {
      p.reply.send(ended_error());
      return;
    }
    queued.push_back(std::move(p));
    pump();
  }

  Error ended_error() const {
    if (!end_error) return Error("the Tor control connection was closed");
    return Error("the Tor control connection has ended", *end_error);
  }

  // SETEVENTS replaces the daemon's earlier list, so the line must name the keywords of all live
  // streams, not just the new ones. Streams wanting {STATUS_CLIENT} and {HS_DESC, STATUS_CLIENT}
  // give "SETEVENTS HS_DESC STATUS_CLIENT": the set removes duplicates and sorts.
  std::string setevents_line() {
    std::set<std::string> wanted;
    std::vector<std::weak_ptr<EventStream::State>> live;
    for (auto& w : streams) {
      if (auto s = w.lock()) {
        wanted.insert(s->keywords.begin(), s->keywords.end());
        live.push_back(w);
      }
    }
    streams = std::move(live);
    std::string line = "SETEVENTS";
    for (const auto& k : wanted) line += " " + k;
    return line;
  }

  // Writes the next command once the one before has its reply.
  void pump() {
    // One command in flight at a time is what lets a reply be matched to its command, since
    // replies carry no identifier.
    if (ended || in_flight || queued.empty()) return;
    in_flight.emplace(std::move(queued.front()));
    queued.pop_front();
    // Made now and not when it was queued, so it also covers streams registered while it waited.
    if (in_flight->line.empty()) in_flight->line = setevents_line();
    wire = in_flight->line + "\r\n";
    asio::async_write(socket, asio::buffer(wire), [self = shared_from_this()](boost::system::error_code ec, size_t) {
      // Only this write touches `wire` while the command waits for its reply.
      if (!ec) OPENSSL_cleanse(self->wire.data(), self->wire.size());
      // When end() has closed the socket, the write fails as a consequence; that error must not be
      // taken for the cause.
      if (ec && !self->ended) self->end(from_asio(ec).context("couldn't write to Tor's control connection"));
    });
  }

  void end(std::optional<Error> why) {
    if (ended) return;
    // Set before the senders are used, so that a command arriving from here on is refused by
    // enqueue() instead of being queued for a closed socket.
    ended = true;
    end_error = std::move(why);
    boost::system::error_code ignored;
    socket.close(ignored);
    if (in_flight) {
      in_flight->reply.send(ended_error());
      in_flight.reset();
    }
    for (auto& p : queued) p.reply.send(ended_error());
    queued.clear();
    for (auto& w : streams)
      if (auto s = w.lock()) s->end(end_error);
    // From here no event can reach a stream; what they already hold stays readable through next().
    streams.clear();
  }

  // Gives the reply to the command in flight, then starts the next one. Events are sorted out by
  // ReplyReader, so a 6xx line does not arrive here.
  void deliver_reply(Reply done) {
    if (!in_flight) {
      end(Error("Tor's control connection sent a reply to no command"));
      return;
    }
    Pending p = std::move(*in_flight);
    // Cleared before pump() below, which does nothing while a command is in flight.
    in_flight.reset();
    // The line may have carried the cookie.
    OPENSSL_cleanse(p.line.data(), p.line.size());
    // Only 2xx counts as success. A 552 with the line "Unrecognized event" to SETEVENTS becomes
    // "Tor refused SETEVENTS: 552 Unrecognized event"; several lines are joined with "; ".
    if (done.status < 200 || done.status > 299) {
      std::string text;
      for (const auto& l : done.lines) text += (text.empty() ? "" : "; ") + l;
      p.reply.send(Error(fmt::format("Tor refused {}: {} {}", p.keyword, done.status, text)));
    } else {
      p.reply.send(std::move(done));
    }
    pump();
  }

  void deliver_event(const Event& e) {
    for (auto& w : streams)
      if (auto s = w.lock(); s && s->wants(e.keyword)) s->push(e);
  }

  // Holds its own reference to the Impl, which therefore outlives the ControlConnection until the
  // loop returns. Closing the socket is what makes a pending read complete and the loop finish.
  static Awaitable<void> read_loop(std::shared_ptr<Impl> self) {
    std::vector<char> buf(4096);
    std::vector<ReplyReader::Item> items;
    for (;;) {
      auto [ec, n] = co_await self->socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      // Comes before the error check: after close() the read fails too, and that is no fault of
      // the daemon's.
      if (self->ended) co_return;
      if (ec) {
        if (ec == asio::error::eof) self->end(Error("Tor closed its control connection"));
        else self->end(from_asio(ec).context("couldn't read Tor's control connection"));
        co_return;
      }
      items.clear();
      Status read = self->reader.feed(std::string_view(buf.data(), n), items);
      // What came before a fault counts; a reply to no command ends it all.
      for (ReplyReader::Item& item : items) {
        if (self->ended) co_return;
        if (auto* reply = std::get_if<Reply>(&item)) self->deliver_reply(std::move(*reply));
        else self->deliver_event(std::get<Event>(item));
      }
      if (self->ended) co_return;
      // Looked at after the items, because feed() may deliver complete replies and events together
      // with a fault.
      if (!read) {
        self->end(std::move(read).error());
        co_return;
      }
    }
  }
};

// ---- reading the daemon's bytes ----

bool ReplyReader::fail(Error why) {
  fault_ = std::move(why);
  return false;
}

bool ReplyReader::take_line(std::string_view line, std::vector<Item>& out) {
  // Inside a data block the line is content whatever it looks like, so "250 OK" there ends no
  // reply. Only a lone "." closes the block; a line sent as "..x" is the text ".x".
  if (data_for_ != DataFor::none) {
    if (line == ".") {
      data_for_ = DataFor::none;
      return true;
    }
    if (line.starts_with('.')) line.remove_prefix(1);
    // The "+" line that opened the block has already added its entry, so back() exists.
    std::string& entry = data_for_ == DataFor::reply ? reply_.lines.back() : event_lines_.back();
    size_t& bytes = data_for_ == DataFor::reply ? reply_bytes_ : event_bytes_;
    // The extra one stands for the line feed, so that a flood of empty lines also reaches the
    // limit.
    bytes += line.size() + 1;
    if (bytes > kMaxControlReplyBytes)
      return fail(Error(fmt::format("Tor's control connection sent a reply over {} bytes", kMaxControlReplyBytes)));
    entry += "\n";
    entry += line;
    return true;
  }
  // At least four characters are needed: three digits and the separator. "250-version=x" gives
  // code 250, separator '-' and text "version=x"; "250 OK" has a space and so ends the reply.
  const bool digits = line.size() >= 4 && std::all_of(line.begin(), line.begin() + 3, [](char c) {
    return c >= '0' && c <= '9';
  });
  const char sep = digits ? line[3] : '\0';
  if (!digits || (sep != '-' && sep != '+' && sep != ' ')) {
    return fail(Error(fmt::format("Tor's control connection sent a line that is no reply: {}",
                                  quote_for_error(line.substr(0, 80)))));
  }
  const int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  const std::string_view text = line.substr(4);
  // Asynchronous events (6xx) may come between the lines of a reply.
  const bool event = line[0] == '6';
  // Replies and events gather in separate buffers, so an event arriving in the middle of a reply
  // leaves the reply's lines untouched.
  auto& lines = event ? event_lines_ : reply_.lines;
  size_t& bytes = event ? event_bytes_ : reply_bytes_;
  bytes += text.size() + 1;
  if (bytes > kMaxControlReplyBytes)
    return fail(Error(fmt::format("Tor's control connection sent a reply over {} bytes", kMaxControlReplyBytes)));
  lines.emplace_back(text);
  if (sep == '+') data_for_ = event ? DataFor::event : DataFor::reply;
  if (sep != ' ') return true;
  if (event) {
    Event e;
    const std::string& first = event_lines_.front();
    // The keyword ends at a space, or where the first line's data block
    // begins: "650+KEYWORD" may carry no words before its data.
    const size_t end = first.find_first_of(" \n");
    e.keyword = first.substr(0, end);
    // A space is skipped but a line feed is kept: "CIRC 5 BUILT" gives the text "5 BUILT", while
    // "KEYWORD\ndata" gives "\ndata", which shows that the first line had no words.
    if (end != std::string::npos) e.text = first.substr(first[end] == ' ' ? end + 1 : end);
    for (size_t i = 1; i < event_lines_.size(); ++i) e.text += "\n" + event_lines_[i];
    event_lines_.clear();
    event_bytes_ = 0;
    out.emplace_back(std::move(e));
  } else {
    reply_.status = code;
    out.emplace_back(std::move(reply_));
    // A moved-from reply has no dependable content, so the next one starts from a fresh object.
    reply_ = Reply();
    reply_bytes_ = 0;
  }
  return true;
}

// Appends the bytes to what was left over and takes each complete line, so a read may end
// anywhere, even between CR and LF. "250 O" yields nothing; "K\r\n" after it completes "250 OK".
Status ReplyReader::feed(std::string_view bytes, std::vector<Item>& out) {
  if (fault_) return *fault_;
  in_.append(bytes);
  size_t start = 0;
  for (;;) {
    size_t nl = in_.find('\n', start);
    if (nl == std::string::npos) break;
    size_t end = nl;
    if (end > start && in_[end - 1] == '\r') --end;
    if (end - start > kMaxControlLineBytes) {
      fail(Error(fmt::format("Tor's control connection sent a line over {} bytes", kMaxControlLineBytes)));
      return *fault_;
    }
    if (!take_line(std::string_view(in_).substr(start, end - start), out)) return *fault_;
    start = nl + 1;
  }
  // Erased once after the loop and not line by line, so a read holding many short lines doesn't
  // shift the buffer for each.
  in_.erase(0, start);
  // What is left has no line feed yet; without this check a daemon that never sent one would grow
  // the buffer without end.
  if (in_.size() > kMaxControlLineBytes) {
    fail(Error(fmt::format("Tor's control connection sent a line over {} bytes", kMaxControlLineBytes)));
    return *fault_;
  }
  return Status();
}

Awaitable<Result<std::shared_ptr<ControlConnection>>> ControlConnection::connect(std::string socket_path) {
  auto ex = co_await asio::this_coro::executor;
  asio::any_io_executor strand = asio::make_strand(ex);
  Socket socket(strand);
  std::optional<asio::local::stream_protocol::endpoint> endpoint;
  // The endpoint's constructor throws when the path is too long for a socket address; it is turned
  // into an error result like a failed connect.
  try {
    endpoint.emplace(socket_path);
  } catch (const boost::system::system_error& e) {
    co_return Error(fmt::format("couldn't connect to Tor's control socket {}", socket_path), from_asio(e.code()));
  }
  auto [ec] = co_await socket.async_connect(*endpoint, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Error(fmt::format("couldn't connect to Tor's control socket {}", socket_path), from_asio(ec));
  auto impl = std::make_shared<Impl>(strand, std::move(socket));
  asio::co_spawn(strand, Impl::read_loop(impl), asio::detached);
  co_return std::shared_ptr<ControlConnection>(new ControlConnection(impl));
}

ControlConnection::~ControlConnection() { close(); }

void ControlConnection::close() {
  // Posted because end() may run on the strand only. The lambda holds the Impl, so this also works
  // from the destructor.
  asio::post(impl_->strand, [impl = impl_] { impl->end(std::nullopt); });
}

Awaitable<Result<Reply>> ControlConnection::command(std::string line) {
  // The length of 3 is given because a view made from the literal alone would stop at the NUL and
  // not look for it.
  if (line.empty() || line.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    co_return Error(fmt::format("a Tor control command must be one line: {}", command_keyword(line)));
  }
  auto [tx, rx] = AsyncOneShot<Result<Reply>>::make();
  Impl::Pending p{std::move(line), {}, std::move(tx)};
  // Set after the line has moved into the Pending, and kept apart because deliver_reply() wipes
  // the line before it names the command.
  p.keyword = command_keyword(p.line);
  asio::post(impl_->strand, [impl = impl_, p = std::move(p)]() mutable { impl->enqueue(std::move(p)); });
  auto got = co_await rx.wait();
  if (!got) co_return Error("the Tor control connection has ended");
  co_return std::move(*got);
}

Awaitable<Result<std::shared_ptr<EventStream>>> ControlConnection::subscribe(std::vector<std::string> keywords) {
  for (const auto& k : keywords)
    if (!event_keyword_ok(k)) co_return Error(fmt::format("{} is no Tor event", quote_for_error(k)));
  // The connection holds the state only weakly; this coroutine owns it until the reply is in. When
  // Tor refuses, it expires and the next SETEVENTS leaves its keywords out.
  auto state = std::make_shared<EventStream::State>();
  state->keywords = std::move(keywords);
  auto [tx, rx] = AsyncOneShot<Result<Reply>>::make();
  Impl::Pending p{std::string(), "SETEVENTS", std::move(tx)};
  // The stream is registered before the SETEVENTS that covers it is made, on the strand.
  asio::post(impl_->strand, [impl = impl_, state, p = std::move(p)]() mutable {
    if (!impl->ended) impl->streams.push_back(state);
    impl->enqueue(std::move(p));
  });
  auto got = co_await rx.wait();
  if (!got) co_return Error("the Tor control connection has ended");
  if (!got->ok()) co_return std::move(*got).error();
  co_return std::make_shared<EventStream>(state);
}

// tor 0.4.9 has no PROTOINFO: before authentication it answers 514 and
// closes the connection. So the cookie goes first; a daemon that doesn't take
// it answers AUTHENTICATE with its reason.
Awaitable<Status> ControlConnection::authenticate_with_cookie(std::string cookie_path) {
  // One byte more than a cookie has, so a longer file is noticed: it gives 33 bytes and fails the
  // test for 32.
  uint8_t cookie_bytes[33];
  ssize_t n = -1;
  int fd = ::open(cookie_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) co_return Error(fmt::format("couldn't read Tor's control cookie {}", cookie_path), Error::from_errno(errno));
  size_t got = 0;
  while (got < sizeof cookie_bytes) {
    n = ::read(fd, cookie_bytes + got, sizeof cookie_bytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  // Saved because close() may overwrite errno.
  const int read_errno = errno;
  ::close(fd);
  if (n < 0) {
    OPENSSL_cleanse(cookie_bytes, sizeof cookie_bytes);
    co_return Error(fmt::format("couldn't read Tor's control cookie {}", cookie_path), Error::from_errno(read_errno));
  }
  if (got != 32) {
    OPENSSL_cleanse(cookie_bytes, sizeof cookie_bytes);
    co_return Error(fmt::format("{} is not Tor's control cookie: it must be 32 bytes", cookie_path));
  }
  std::string line = "AUTHENTICATE ";
  line.reserve(line.size() + 64);  // no reallocation leaves a copy of the cookie behind
  append_hex(line, cookie_bytes, 32);
  OPENSSL_cleanse(cookie_bytes, sizeof cookie_bytes);
  auto authenticating = command(std::move(line));
  auto done = co_await std::move(authenticating);
  if (!done) co_return std::move(done).error();
  co_return Status();
}

// ---- texts of the protocol ----

std::string quoted_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

// The first of several equal keys wins. The pointer leads into this object and lasts only as long
// as its list is left unchanged.
const std::string* Arguments::find(std::string_view key) const {
  for (const auto& [k, v] : keyed)
    if (k == key) return &v;
  return nullptr;
}

// For NOTICE PROGRESS=80 SUMMARY="a \"b\"" this gives the word NOTICE and the pairs PROGRESS, 80
// and SUMMARY, a "b". Bad input is no error: an unclosed quote runs to the end of the text.
Arguments parse_arguments(std::string_view text) {
  Arguments out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '=') ++i;
    if (i >= text.size() || text[i] == ' ') {
      out.words.emplace_back(text.substr(start, i - start));
      continue;
    }
    std::string key(text.substr(start, i - start));
    ++i;  // '='
    std::string value;
    if (i < text.size() && text[i] == '"') {
      ++i;
      while (i < text.size() && text[i] != '"') {
        char c = text[i++];
        if (c == '\\' && i < text.size()) {
          char e = text[i++];
          // n, r and t become control characters; another escaped character stands for itself,
          // which covers the backslash and the quote.
          c = e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
        }
        value += c;
      }
      if (i < text.size()) ++i;  // closing quote
    } else {
      while (i < text.size() && text[i] != ' ') value += text[i++];
    }
    out.keyed.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

}  // namespace kavro::tor
