// A client of the tor daemon's control port over its unix socket: commands
// one at a time with their replies, cookie authentication, and the daemon's
// asynchronous events handed to every task that subscribed to their keyword.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "runtime/asio.h"

namespace kavro::tor {

// A reply's lines without their "NNN-"/"NNN " prefix, the last one included
// ("OK"). A "NNN+" line and its data block are one entry: the line's text,
// then each data line after a "\n" (dot-unstuffed, the closing "." left out).
struct Reply {
  int status = 0;
  std::vector<std::string> lines;
};

// A 650 event: its keyword ("STATUS_CLIENT") and the rest of its first line
// ("NOTICE BOOTSTRAP PROGRESS=100 ..."); further lines follow after "\n".
struct Event {
  std::string keyword;
  std::string text;
};

// The daemon's longest line and reply we take; beyond them the connection
// fails, since the stream can't be resynchronised.
inline constexpr size_t kMaxControlLineBytes = 64 * 1024;
inline constexpr size_t kMaxControlReplyBytes = 1024 * 1024;
// Events a subscriber may leave unread; beyond it the oldest are dropped.
inline constexpr size_t kMaxQueuedEvents = 4096;

// The events of some keywords, in the order the daemon sent them.
class EventStream {
 public:
  // The next event. None once the connection has ended and every event
  // queued before is taken, or when `until` is cancelled first (at once when
  // it already is); ended() tells the two apart.
  Awaitable<std::optional<Event>> next(CancelToken until = CancelToken());
  // The connection has ended (events may still be queued).
  bool ended() const;
  // The connection ended on the daemon's side (it closed the socket, a read
  // failed, it broke the protocol), not by ControlConnection::close(); the
  // reason is the connection's end error.
  std::optional<Error> lost() const;

  struct State;
  explicit EventStream(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

// The daemon's side of the control protocol read apart from the socket: the
// bytes as they arrive, each reply and event out once its last line has come,
// in that order. Events (6xx lines) may come between the lines of a reply.
class ReplyReader {
 public:
  using Item = std::variant<Reply, Event>;

  // Reads one read's bytes, appending what they complete to `out`. A stream
  // that breaks the protocol (a line that is no reply line, a line over
  // kMaxControlLineBytes, a reply or event over kMaxControlReplyBytes) fails
  // with the reason, after the items that came before the fault; the stream
  // can't be resynchronised, so every later feed fails the same way.
  Status feed(std::string_view bytes, std::vector<Item>& out);

 private:
  enum class DataFor { none, reply, event };

  // One line without its CRLF; false once the stream has failed.
  bool take_line(std::string_view line, std::vector<Item>& out);
  bool fail(Error why);

  std::string in_;  // the line not yet ended
  Reply reply_;     // the reply being read
  size_t reply_bytes_ = 0;
  std::vector<std::string> event_lines_;  // the event being read
  size_t event_bytes_ = 0;
  DataFor data_for_ = DataFor::none;
  std::optional<Error> fault_;
};

class ControlConnection {
 public:
  // Connects to the control socket; the connection's work runs on a strand
  // of the calling coroutine's executor.
  static Awaitable<Result<std::shared_ptr<ControlConnection>>> connect(std::string socket_path);
  ~ControlConnection();

  // Sends one command line (without CRLF; a line holding CR, LF or NUL is
  // refused unsent) and awaits its reply. Commands from any number of tasks
  // go one at a time, in the order they came. A reply other than 2xx is an
  // error naming the command's keyword and the daemon's text; so is the
  // connection's end.
  Awaitable<Result<Reply>> command(std::string line);

  // AUTHENTICATE with the hex of the 32-byte cookie file.
  Awaitable<Status> authenticate_with_cookie(std::string cookie_path);

  // A stream of the events of `keywords` from now on; the daemon is asked
  // (SETEVENTS) for every keyword some live stream wants.
  Awaitable<Result<std::shared_ptr<EventStream>>> subscribe(std::vector<std::string> keywords);

  // Closes the socket: waiting commands fail, streams end (not as lost).
  void close();

  struct Impl;

 private:
  explicit ControlConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// A control-protocol QuotedString: the text in double quotes, with
// backslash, double quote, CR, LF and tab escaped C-style.
std::string quoted_string(std::string_view text);

// The words of an event or reply line: the plain words, and the KEY=VALUE
// ones with quoted values unescaped, each in order.
struct Arguments {
  std::vector<std::string> words;
  std::vector<std::pair<std::string, std::string>> keyed;
  const std::string* find(std::string_view key) const;
};
Arguments parse_arguments(std::string_view text);

}  // namespace kavro::tor
