// The client side of WebSocket framing: what the relay reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace kavro {

enum class WsErrorKind : uint8_t { io, protocol_violation, too_big, not_utf8 };

// Why a connection is dropped while reading; its text goes into the log line
// "dropping a client: {}" and its close code into the close frame.
struct WsError {
  WsErrorKind kind = WsErrorKind::io;
  std::string detail;  // the I/O error's text, or the protocol text ("reserved bits set", ...)

  std::string to_string() const;  // "reading its socket failed: {}", "it broke the WebSocket protocol: {}", ...
  uint16_t close_code() const;    // 1002, 1002, 1009, 1007
};

struct WsMessage {
  enum class Kind : uint8_t { text, binary, ping, pong, close };
  Kind kind = Kind::text;
  std::string payload;  // text (valid UTF-8), binary bytes or the ping's payload; empty for pong and close
};

// XORs `n` bytes in place with the 4-byte masking key, key byte i % 4 on byte i
// (eight bytes at a time, the tail bytewise). `offset` is the payload position of p[0].
void unmask(char* p, size_t n, const uint8_t key[4], size_t offset = 0);

// One connection's reading state: the bytes received and not yet consumed,
// the largest message, and a fragmented message in progress. The loop reads
// the socket into spare(); decode() never does I/O.
//
// Every error a frame's header decides (the protocol texts, TooBig, a
// fragment that takes its message over the limit) is reported as soon as the
// header is buffered, without waiting for the payload. The buffer grows only
// for the frame being received, doubling towards its size as bytes arrive, so
// its capacity stays within the largest message + 14 bytes of header + the
// room reserve_more() was asked for.
class FrameReader {
 public:
  enum class Status : uint8_t { message, need_more, error };

  // `already_read`: bytes that arrived behind the upgrade request. The buffer
  // starts at max(16384, already_read.size()).
  explicit FrameReader(uint64_t largest_message, std::string_view already_read = {});

  // One message, need more bytes, or an error (then the connection ends and the
  // reader's state no longer matters).
  Status decode(WsMessage& out, WsError& err);

  // The buffer as the loop manages it.
  size_t buffered() const;     // bytes received, not yet consumed
  size_t spare_room() const;   // capacity past the buffered bytes
  size_t capacity() const;
  void reserve_more(size_t n);          // room for at least n more bytes past the buffered ones
  std::span<char> spare();              // the spare room to read into
  void commit(size_t n);                // n bytes were read into spare()
  void append(std::string_view bytes);  // copies bytes in (from a scratch read), growing as needed
  void release();                       // only when buffered() == 0: drops the memory (else does nothing)
  bool message_in_progress() const;

 private:
  // Moves the buffered bytes to the front or into a new buffer of `new_capacity`.
  void relocate(size_t new_capacity);
  // Makes room for `missing` more bytes of the frame being received.
  void grow_for_frame(size_t missing);

  // The buffer: bytes [begin_, end_) are received and not consumed; frames are
  // split off by advancing begin_, and the bytes move only when room is needed.
  std::unique_ptr<char[]> buf_;
  size_t capacity_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
  uint64_t largest_;
  // The fragmented message being collected: its opcode (0 when none) and bytes.
  uint8_t partial_opcode_ = 0;
  std::string partial_;
};

}  // namespace kavro
