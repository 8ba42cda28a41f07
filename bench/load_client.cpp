/*
 * Acts as the client side of WebSocket towards a relay on the loopback address, and runs many such
 * clients on a few threads. WsConnection::open connects, upgrades and hands bytes that came behind
 * the response head to the frame reader. From then on queue masks frames into a buffer, flush
 * sends them, and read turns received bytes into whole messages for the caller's callbacks. A pong
 * made inside read is only queued, so it leaves at the next flush. Connection failures are thrown
 * as exceptions, and run_all passes the first one on to its caller after every task has ended.
 */
#include "load_client.h"

#include <atomic>
#include <cstring>
#include <exception>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "base/base64.h"
#include "key/key.h"
#include "relay/ws/decode.h"
#include "support/ws_acceptor.h"

namespace kavro::load {

namespace {
// The size of buf_ and the most one socket read takes in; longer messages are put together in the
// frame reader.
constexpr size_t kReadChunk = 64 * 1024;

// Skips JSON white space.
void skip_space(std::string_view s, size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
}

// The string at s[i] (a '"'), its escapes left in; i moves past its closing quote.
std::optional<std::string_view> read_string(std::string_view s, size_t& i) {
  skip_space(s, i);
  if (i >= s.size() || s[i] != '"') return std::nullopt;
  // A backslash skips the character after it too, so an escaped quote doesn't end the string. A
  // backslash at the very end takes i past s.size(), which is why the check below uses >=.
  const size_t start = ++i;
  while (i < s.size() && s[i] != '"') i += s[i] == '\\' ? 2 : 1;
  if (i >= s.size()) return std::nullopt;
  // The length uses i before its increment: for "abc" at 0, start is 1 and the closing quote is at
  // 4, giving length 3 and leaving i at 5.
  return s.substr(start, i++ - start);
}

bool read_comma(std::string_view s, size_t& i) {
  skip_space(s, i);
  if (i >= s.size() || s[i] != ',') return false;
  ++i;
  return true;
}

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }
}  // namespace

void append_client_frame(std::string& out, Opcode opcode, std::string_view payload,
                         const std::array<uint8_t, 4>& key) {
  // out may already hold earlier frames, so positions are kept as offsets; a pointer could dangle
  // once the string grows.
  const size_t head = out.size();
  write_frame_header(out, opcode, payload.size());
  // Sets the mask bit, which a client's frames must carry, beside the length: 5 bytes of payload
  // turn 0x05 into 0x85.
  out[head + 1] = static_cast<char>(static_cast<uint8_t>(out[head + 1]) | 0x80);
  out.append(reinterpret_cast<const char*>(key.data()), key.size());
  const size_t body = out.size();
  out.append(payload);
  // Masking is an XOR with the key, so unmask also applies it. It works on the copy in out and
  // leaves the caller's payload alone.
  unmask(out.data() + body, payload.size(), key.data());
}

// Drops the consumed front only once it is at least half of the buffer, so an erase never moves
// more bytes than it frees. With 600 of 1000 bytes consumed, 400 are moved.
void ServerFrameReader::append(const char* data, size_t n) {
  if (begin_ > 0 && begin_ * 2 >= in_.size()) {
    in_.erase(0, begin_);
    begin_ = 0;
  }
  in_.append(data, n);
}

// Consumes nothing until a whole frame is buffered: need_more leaves begin_ where it was, and the
// header is parsed again after the next append. Fragments already taken stay in partial_ between
// calls.
ServerFrameReader::Status ServerFrameReader::next(ServerFrame& out, std::string& error) {
  for (;;) {
    const std::string_view b = std::string_view(in_).substr(begin_);
    if (b.size() < 2) return Status::need_more;
    const auto b0 = static_cast<uint8_t>(b[0]);
    const auto b1 = static_cast<uint8_t>(b[1]);
    const bool fin = (b0 & 0x80) != 0;
    const uint8_t op = b0 & 0x0F;
    if ((b0 & 0x70) != 0) {
      error = "reserved bits set";
      return Status::error;
    }
    if ((b1 & 0x80) != 0) {
      error = "a masked server frame";
      return Status::error;
    }
    size_t header = 2;
    // Up to 125 this is the length itself; 126 means that 2 length bytes follow and 127 that 8 do,
    // most significant first. Bytes 0x01 0x00 after a 126 give 256.
    uint64_t len = b1 & 0x7F;
    if (len == 126) header = 4;
    if (len == 127) header = 10;
    if (b.size() < header) return Status::need_more;
    if (len == 126) len = (static_cast<uint64_t>(static_cast<uint8_t>(b[2])) << 8) | static_cast<uint8_t>(b[3]);
    if (len == 127) {
      len = 0;
      for (size_t i = 2; i < 10; ++i) len = (len << 8) | static_cast<uint8_t>(b[i]);
    }
    const bool control = (op & 0x8) != 0;
    if (control && (!fin || len > 125)) {
      error = "a fragmented or long control frame";
      return Status::error;
    }
    if (op != 0x0 && op != 0x1 && op != 0x2 && op != 0x8 && op != 0x9 && op != 0xA) {
      error = "an unknown opcode";
      return Status::error;
    }
    // Checked before waiting for the payload, so an oversized frame fails on its header alone.
    // Testing len by itself first also keeps the sum from wrapping for a huge 64-bit length.
    if (len > largest_ || (!control && partial_.size() + len > largest_)) {
      error = "a message over the limit";
      return Status::error;
    }
    if (b.size() - header < len) return Status::need_more;
    const std::string_view payload = b.substr(header, len);
    begin_ += header + len;
    // A control frame may arrive between the fragments of a message, so it is returned at once and
    // partial_ is left untouched.
    if (control) {
      out.opcode = static_cast<Opcode>(op);
      out.payload.assign(payload);
      return Status::frame;
    }
    if (op == 0x0) {
      if (!partial_opcode_) {
        error = "a continuation with no message in progress";
        return Status::error;
      }
    } else {
      if (partial_opcode_) {
        error = "a new message inside a fragmented one";
        return Status::error;
      }
      partial_opcode_ = static_cast<Opcode>(op);
    }
    partial_.append(payload);
    // The next fragment may already be buffered, so the loop goes on rather than asking for more
    // data.
    if (!fin) continue;
    out.opcode = *partial_opcode_;
    out.payload = std::move(partial_);
    // A moved-from string has no promised content, so it is emptied before the next message is
    // gathered in it.
    partial_.clear();
    partial_opcode_.reset();
    return Status::frame;
  }
}

// Reads only as far as the fields it fills: an EVENT yields its first string and the event behind
// it is neither parsed nor checked. Strings keep their escapes. ["OK","ab",true,""] gives first
// "ab", accepted true and an empty text.
std::optional<RelayMessage> parse_relay_message(std::string_view s) {
  size_t i = 0;
  skip_space(s, i);
  if (i >= s.size() || s[i] != '[') return std::nullopt;
  ++i;
  auto type = read_string(s, i);
  if (!type) return std::nullopt;
  RelayMessage m;
  using T = RelayMessage::Type;
  if (*type == "EVENT") m.type = T::event;
  else if (*type == "OK") m.type = T::ok;
  else if (*type == "EOSE") m.type = T::eose;
  else if (*type == "CLOSED") m.type = T::closed;
  else if (*type == "NOTICE") m.type = T::notice;
  else if (*type == "AUTH") m.type = T::auth;
  else if (*type == "COUNT") m.type = T::count;
  // Only a message whose type isn't in the list above may lack a string after its type; for a
  // known type that makes it malformed.
  if (!read_comma(s, i)) return m.type == T::other ? std::optional(m) : std::nullopt;
  auto first = read_string(s, i);
  if (!first) return m.type == T::other ? std::optional(m) : std::nullopt;
  m.first = *first;
  if (m.type == T::ok) {
    if (!read_comma(s, i)) return std::nullopt;
    skip_space(s, i);
    if (s.substr(i).starts_with("true")) {
      m.accepted = true;
      i += 4;
    } else if (s.substr(i).starts_with("false")) {
      i += 5;
    } else {
      return std::nullopt;
    }
    if (!read_comma(s, i)) return std::nullopt;
    auto text = read_string(s, i);
    if (!text) return std::nullopt;
    m.text = *text;
  } else if (m.type == T::closed) {
    if (!read_comma(s, i)) return std::nullopt;
    auto text = read_string(s, i);
    if (!text) return std::nullopt;
    m.text = *text;
  }
  return m;
}

// ---- WsConnection ----

WsConnection::WsConnection(asio::any_io_executor ex) : socket_(std::move(ex)), buf_(new char[kReadChunk]) {
  uint64_t seed = 0;
  random_bytes(reinterpret_cast<uint8_t*>(&seed), sizeof seed);
  // xorshift never leaves a state of zero, so one bit is forced on.
  mask_state_ = seed | 1;
}

WsConnection::~WsConnection() { close(); }

// Takes the error code and ignores it, so that the destructor can call this without throwing, even
// on a socket that was never opened.
void WsConnection::close() {
  boost::system::error_code ec;
  socket_.close(ec);
}

Awaitable<void> WsConnection::open(uint16_t port, const std::string& source) {
  namespace ip = asio::ip;
  boost::system::error_code ec;
  socket_.open(ip::tcp::v4(), ec);
  if (ec) fail("couldn't open a socket: " + ec.message());
  socket_.set_option(ip::tcp::no_delay(true), ec);
  if (!source.empty()) {
    auto addr = ip::make_address_v4(source, ec);
    if (ec) fail("not an IPv4 address: " + source);
    // Port 0 lets the system pick one. Binding comes before connecting, since the connection takes
    // its source address from it.
    socket_.bind(ip::tcp::endpoint(addr, 0), ec);
    if (ec) fail("couldn't bind to " + source + ": " + ec.message());
  }
  auto [cec] = co_await socket_.async_connect(ip::tcp::endpoint(ip::address_v4::loopback(), port),
                                              asio::as_tuple(asio::use_awaitable));
  if (cec) fail("couldn't connect to port " + std::to_string(port) + ": " + cec.message());

  uint8_t nonce[16];
  random_bytes(nonce, sizeof nonce);
  const std::string key = base64_encode(std::string_view(reinterpret_cast<const char*>(nonce), sizeof nonce));
  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                              "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  auto [wec, wn] = co_await asio::async_write(socket_, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
  (void)wn;
  if (wec) fail("couldn't send the upgrade request: " + wec.message());

  std::string head;
  // The read can go past the blank line; end counts the bytes up to and including it, and head may
  // hold more.
  auto [rec, end] = co_await asio::async_read_until(socket_, asio::dynamic_buffer(head, 16384), "\r\n\r\n",
                                                    asio::as_tuple(asio::use_awaitable));
  if (rec) fail("no answer to the upgrade request: " + rec.message());
  const std::string_view response = std::string_view(head).substr(0, end);
  if (!response.starts_with("HTTP/1.1 101 ")) {
    fail("the upgrade was refused: " + std::string(response.substr(0, response.find("\r\n"))));
  }
  // The accept value, by a case-blind search for the header's name.
  std::string lower(response);
  // Changes characters one for one, so an offset found in lower also fits response. The value must
  // come from response, as base64 is case-sensitive.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const size_t at = lower.find("\r\nsec-websocket-accept:");
  if (at == std::string::npos) fail("the 101 carries no sec-websocket-accept");
  size_t v = at + std::strlen("\r\nsec-websocket-accept:");
  while (v < response.size() && response[v] == ' ') ++v;
  const std::string_view value = response.substr(v, response.find("\r\n", v) - v);
  if (value != test::websocket_accept(key)) fail("the 101's sec-websocket-accept is wrong");
  // Bytes past the head are the first frames.
  if (head.size() > end) reader_.append(head.data() + end, head.size() - end);
}

// Only appends to out_; nothing reaches the socket until flush.
void WsConnection::queue(Opcode opcode, std::string_view payload) {
  // xorshift64: keys a listener on the path can't guess in a useful time are
  // not what a load run needs, only keys that differ.
  mask_state_ ^= mask_state_ << 13;
  mask_state_ ^= mask_state_ >> 7;
  mask_state_ ^= mask_state_ << 17;
  std::array<uint8_t, 4> key;
  std::memcpy(key.data(), &mask_state_, 4);
  append_client_frame(out_, opcode, payload, key);
}

// Swapping the buffers lets queue add frames while a write is pending without touching the bytes
// being sent, and the loop then sends those too. Only one flush may run at a time on a connection,
// as a second would clear writing_ under the first.
Awaitable<void> WsConnection::flush() {
  while (!out_.empty()) {
    writing_.clear();
    std::swap(writing_, out_);
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(writing_), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) fail("couldn't write to the relay: " + ec.message());
  }
}

// Returns true once at least one frame was handled, and false when the relay closes, by a close
// frame, end of stream or reset. It waits on the socket only if the buffer held no complete frame.
Awaitable<bool> WsConnection::read(const OnText& on_text, const OnOther& on_other) {
  ServerFrame frame;
  std::string error;
  // Frames already buffered (behind the 101) come first.
  bool got_any = false;
  for (;;) {
    for (;;) {
      const auto st = reader_.next(frame, error);
      if (st == ServerFrameReader::Status::error) fail("the relay broke the WebSocket protocol: " + error);
      if (st == ServerFrameReader::Status::need_more) break;
      got_any = true;
      // Taken before the callback runs, so the caller's own work on this message isn't counted.
      // Frames that came in one chunk are stamped as they are unpacked, not as they arrived.
      const auto at = Clock::now();
      switch (frame.opcode) {
        case Opcode::text:
          on_text(frame.payload, at);
          break;
        case Opcode::ping:
          queue(Opcode::pong, frame.payload);
          break;
        case Opcode::close:
          co_return false;
        default:
          if (on_other) on_other(frame);
          break;
      }
    }
    if (got_any) co_return true;
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf_.get(), kReadChunk),
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof || ec == asio::error::connection_reset) co_return false;
    if (ec) fail("couldn't read from the relay: " + ec.message());
    reader_.append(buf_.get(), n);
  }
}

// ---- ClientThreads ----

struct ClientThreads::Context {
  // Each context is run by one thread, so handlers on it never overlap. The guard keeps run() from
  // returning while there is no work yet.
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
};

ClientThreads::ClientThreads(size_t threads) {
  // At least one context is made even for 0 threads, because executor() divides by their number.
  for (size_t i = 0; i < std::max<size_t>(threads, 1); ++i) contexts_.push_back(std::make_unique<Context>());
  for (auto& c : contexts_) threads_.emplace_back([ctx = c.get()] { ctx->io.run(); });
}

// stop() makes run() return even with connections still waiting, and the joins end before the
// contexts are destroyed.
ClientThreads::~ClientThreads() {
  for (auto& c : contexts_) c->guard.reset();
  for (auto& c : contexts_) c->io.stop();
  for (auto& t : threads_) t.join();
}

// Deals indices out in turn: with 3 contexts, 0, 3 and 6 share one thread.
asio::any_io_executor ClientThreads::executor(size_t i) { return contexts_[i % contexts_.size()]->io.get_executor(); }

// Blocks until all n tasks have ended, which keeps task and the locals captured by reference alive
// for them. It mustn't be called from one of these threads, since that would hold up the tasks
// placed there. first shifts the thread that task 0 lands on.
void ClientThreads::run_all(size_t n, const std::function<Awaitable<void>(size_t)>& task, size_t first) {
  // A condition variable, not std::latch: libstdc++ 12's latch can miss the
  // last count_down's wake-up and sleep on.
  std::mutex mu;
  std::condition_variable cv;
  size_t left = n;
  std::exception_ptr failure;
  for (size_t i = 0; i < n; ++i) {
    asio::co_spawn(executor(first + i), task(i), [&](std::exception_ptr e) {
      std::lock_guard lock(mu);
      if (e && !failure) failure = e;
      // Notifying with the lock held keeps the waiter from returning, and destroying cv, in the
      // middle of this call.
      if (--left == 0) cv.notify_all();
    });
  }
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return left == 0; });
  // Only the first failure is kept, and the other tasks still run to their end before it is thrown
  // here.
  if (failure) std::rethrow_exception(failure);
}

}  // namespace kavro::load
