// The load client: a WebSocket client of our own on Asio for driving a relay
// over loopback with many connections. Client frames are masked, as a server
// must insist; server frames are read unmasked and reassembled; relay
// messages are read only as far as a load run needs (type, id, flag).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "relay/ws/frame.h"
#include "runtime/asio.h"

namespace kavro::load {

using Clock = std::chrono::steady_clock;

// ---- framing ----

// Appends one final client frame carrying `payload`, masked with `key`.
void append_client_frame(std::string& out, Opcode opcode, std::string_view payload, const std::array<uint8_t, 4>& key);

struct ServerFrame {
  Opcode opcode = Opcode::text;
  std::string payload;  // a whole message: fragments joined
};

// Splits the bytes a server sends into messages. A server frame must not be
// masked and must not set reserved bits; control frames are short and whole;
// a continuation needs a message in progress. Any fault ends the stream.
class ServerFrameReader {
 public:
  enum class Status : uint8_t { frame, need_more, error };

  explicit ServerFrameReader(uint64_t largest_message = 64u << 20) : largest_(largest_message) {}
  void append(const char* data, size_t n);
  // The next message (a control frame may come between the fragments of one).
  Status next(ServerFrame& out, std::string& error);
  size_t buffered() const { return in_.size() - begin_; }

 private:
  std::string in_;
  size_t begin_ = 0;
  uint64_t largest_;
  std::optional<Opcode> partial_opcode_;
  std::string partial_;
};

// ---- relay messages ----

struct RelayMessage {
  enum class Type : uint8_t { event, ok, eose, closed, notice, auth, count, other };
  Type type = Type::other;
  // OK: the event id; EVENT, EOSE, CLOSED, COUNT: the subscription id;
  // NOTICE, AUTH: the text. As written (JSON escapes left in).
  std::string_view first;
  bool accepted = false;  // OK
  std::string_view text;  // OK and CLOSED: the message, escapes left in
};

// The message's type and its leading fields; none when it is not a JSON
// array led by strings as relay messages are.
std::optional<RelayMessage> parse_relay_message(std::string_view text);

// ---- connections ----

// One WebSocket connection to 127.0.0.1. Not thread-safe: all of it runs on
// the executor it was made with (one thread of a ClientThreads).
class WsConnection {
 public:
  explicit WsConnection(asio::any_io_executor ex);
  ~WsConnection();
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;

  // Connects from `source` (a 127.x address; empty: the kernel's choice) to
  // 127.0.0.1:port and upgrades on "/", checking the 101 and its
  // sec-websocket-accept. Throws std::runtime_error on failure.
  Awaitable<void> open(uint16_t port, const std::string& source);

  // Queues a frame; flush() writes every frame queued, in one write.
  void queue_text(std::string_view text) { queue(Opcode::text, text); }
  void queue(Opcode opcode, std::string_view payload);
  Awaitable<void> flush();

  // Reads what the socket has (waiting for at least one byte), then hands
  // each whole text message to `on_text` with the instant the read
  // returned. Pings are answered with pongs (queued: the caller flushes);
  // pongs and binary messages are passed to `on_other`. False at the end of
  // the stream or the server's close frame; throws on a framing fault.
  using OnText = std::function<void(std::string_view text, Clock::time_point at)>;
  using OnOther = std::function<void(const ServerFrame& frame)>;
  Awaitable<bool> read(const OnText& on_text, const OnOther& on_other = {});

  void close();
  bool has_queued() const { return !out_.empty(); }

 private:
  asio::ip::tcp::socket socket_;
  ServerFrameReader reader_;
  std::string out_;
  std::string writing_;
  uint64_t mask_state_;
  std::unique_ptr<char[]> buf_;
};

// Client threads: one io_context and one thread each, so that a connection
// and everything it runs stay on one thread.
class ClientThreads {
 public:
  explicit ClientThreads(size_t threads);
  ~ClientThreads();
  ClientThreads(const ClientThreads&) = delete;
  ClientThreads& operator=(const ClientThreads&) = delete;

  size_t size() const { return contexts_.size(); }
  asio::any_io_executor executor(size_t i);
  // Runs task(0) .. task(n - 1), task(i) on thread (first + i) % size() (where
  // connection first + i lives), and waits for them all; rethrows the first
  // failure after every task has ended.
  void run_all(size_t n, const std::function<Awaitable<void>(size_t)>& task, size_t first = 0);

 private:
  struct Context;
  std::vector<std::unique_ptr<Context>> contexts_;
  std::vector<std::thread> threads_;
};

}  // namespace kavro::load
