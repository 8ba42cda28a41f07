#include "relay/ws/decode.h"

#include <algorithm>
#include <cstring>

#include "base/endian.h"
#include "base/error.h"
#include "base/text.h"
#include "relay/ws/frame.h"

namespace kavro {

namespace {

constexpr size_t kInitialCapacity = 16384;
// A payload this long could not be held anyway; capping the limit here keeps
// the frame size arithmetic from overflowing.
constexpr uint64_t kLimitCap = uint64_t{1} << 62;

}  // namespace

std::string WsError::to_string() const {
  switch (kind) {
    case WsErrorKind::io: return "reading its socket failed: " + detail;
    case WsErrorKind::protocol_violation: return "it broke the WebSocket protocol: " + detail;
    case WsErrorKind::too_big: return "it sent a message too big";
    case WsErrorKind::not_utf8: return "it sent text that isn't UTF-8";
  }
  return "reading its socket failed: " + detail;
}

uint16_t WsError::close_code() const {
  switch (kind) {
    case WsErrorKind::too_big: return 1009;
    case WsErrorKind::not_utf8: return 1007;
    case WsErrorKind::io:
    case WsErrorKind::protocol_violation: break;
  }
  return 1002;
}

void unmask(char* p, size_t n, const uint8_t key[4], size_t offset) {
  // The key as it falls on eight payload bytes starting at p[0]; eight is a
  // multiple of four, so the same word fits every aligned step.
  uint8_t rotated[8];
  for (size_t j = 0; j < 8; ++j) rotated[j] = key[(offset + j) & 3];
  uint64_t key64;
  std::memcpy(&key64, rotated, 8);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, p + i, 8);
    word ^= key64;
    std::memcpy(p + i, &word, 8);
  }
  for (; i < n; ++i) p[i] = static_cast<char>(static_cast<uint8_t>(p[i]) ^ rotated[i & 7]);
}

FrameReader::FrameReader(uint64_t largest_message, std::string_view already_read)
    : largest_(std::min(largest_message, kLimitCap)) {
  capacity_ = std::max(kInitialCapacity, already_read.size());
  buf_ = std::make_unique_for_overwrite<char[]>(capacity_);
  if (!already_read.empty()) std::memcpy(buf_.get(), already_read.data(), already_read.size());
  end_ = already_read.size();
}

size_t FrameReader::buffered() const { return end_ - begin_; }
size_t FrameReader::spare_room() const { return capacity_ - end_; }
size_t FrameReader::capacity() const { return capacity_; }
bool FrameReader::message_in_progress() const { return partial_opcode_ != 0; }

std::span<char> FrameReader::spare() { return {buf_.get() + end_, capacity_ - end_}; }

void FrameReader::commit(size_t n) {
  if (n > capacity_ - end_) invariant_failed("a read committed more bytes than the reader's spare room");
  end_ += n;
}

void FrameReader::relocate(size_t new_capacity) {
  const size_t n = end_ - begin_;
  if (new_capacity == capacity_) {
    if (begin_ != 0) std::memmove(buf_.get(), buf_.get() + begin_, n);
  } else {
    // Fresh memory stays untouched past the copied bytes until a read fills it.
    auto bigger = std::make_unique_for_overwrite<char[]>(new_capacity);
    if (n != 0) std::memcpy(bigger.get(), buf_.get() + begin_, n);
    buf_ = std::move(bigger);
    capacity_ = new_capacity;
  }
  begin_ = 0;
  end_ = n;
}

void FrameReader::reserve_more(size_t n) {
  if (capacity_ - end_ >= n) return;
  const size_t held = end_ - begin_;
  relocate(capacity_ - held >= n ? capacity_ : held + n);
}

void FrameReader::append(std::string_view bytes) {
  if (bytes.empty()) return;  // a released buffer has no memory to copy nothing into
  reserve_more(bytes.size());
  std::memcpy(buf_.get() + end_, bytes.data(), bytes.size());
  end_ += bytes.size();
}

void FrameReader::release() {
  if (begin_ != end_) return;
  buf_.reset();
  capacity_ = begin_ = end_ = 0;
}

void FrameReader::grow_for_frame(size_t missing) {
  if (capacity_ - end_ >= missing) return;
  const size_t held = end_ - begin_;
  const size_t frame = held + missing;
  if (frame <= capacity_) {
    relocate(capacity_);
    return;
  }
  // Room for twice what has arrived, at most the whole frame: a header
  // announcing a large payload commits memory only as the payload comes.
  const size_t target = std::min(frame, std::max(2 * held, kInitialCapacity));
  if (target > capacity_) {
    relocate(target);
  } else if (begin_ != 0) {
    relocate(capacity_);
  }
}

FrameReader::Status FrameReader::decode(WsMessage& out, WsError& err) {
  auto fail = [&err](WsErrorKind kind, std::string_view text = {}) {
    err.kind = kind;
    err.detail.assign(text);
    return Status::error;
  };
  auto finish = [&](uint8_t opcode, std::string_view bytes, std::string* collected) {
    if (opcode == static_cast<uint8_t>(Opcode::text) && !is_valid_utf8(bytes)) {
      return fail(WsErrorKind::not_utf8);
    }
    out.kind = opcode == static_cast<uint8_t>(Opcode::text) ? WsMessage::Kind::text : WsMessage::Kind::binary;
    if (collected != nullptr) {
      out.payload = std::move(*collected);
      *collected = std::string();
    } else {
      out.payload.assign(bytes);
    }
    return Status::message;
  };

  for (;;) {
    const size_t avail = end_ - begin_;
    if (avail < 2) return Status::need_more;
    const auto* h = reinterpret_cast<const uint8_t*>(buf_.get() + begin_);
    const bool fin = (h[0] & 0x80) != 0;
    const uint8_t opcode = h[0] & 0x0F;
    if ((h[0] & 0x70) != 0) return fail(WsErrorKind::protocol_violation, "reserved bits set");
    if ((h[1] & 0x80) == 0) return fail(WsErrorKind::protocol_violation, "an unmasked frame from a client");

    uint64_t length = h[1] & 0x7F;
    size_t header = 2;
    if (length == 126) {
      if (avail < 4) return Status::need_more;
      length = load_u16be(h + 2);
      header = 4;
    } else if (length == 127) {
      if (avail < 10) return Status::need_more;
      length = load_u64be(h + 2);
      header = 10;
    }
    if (header > 2 && opcode >= 8 && length > 125) {
      return fail(WsErrorKind::protocol_violation, "a control frame over 125 bytes");
    }
    if (length > largest_) return fail(WsErrorKind::too_big);

    // What the header alone decides, in the order the payload checks run:
    // a refused frame's payload is never waited for.
    switch (opcode) {
      case 0x0:
        if (partial_opcode_ == 0) return fail(WsErrorKind::protocol_violation, "a continuation of no message");
        if (length > largest_ - partial_.size()) return fail(WsErrorKind::too_big);
        break;
      case 0x1:
      case 0x2:
        if (partial_opcode_ != 0) {
          return fail(WsErrorKind::protocol_violation, "a new message before the last's end");
        }
        break;
      case 0x8:
      case 0x9:
      case 0xA:
        if (!fin) return fail(WsErrorKind::protocol_violation, "a fragmented control frame");
        break;
      default: return fail(WsErrorKind::protocol_violation, "an unknown opcode");
    }

    const size_t frame = header + 4 + static_cast<size_t>(length);
    if (avail < frame) {
      grow_for_frame(frame - avail);
      return Status::need_more;
    }

    // Split the frame off the front; its bytes stay where they are until the
    // buffer next needs room, which is not before the next decode.
    char* payload = buf_.get() + begin_ + header + 4;
    uint8_t key[4];
    std::memcpy(key, h + header, 4);
    unmask(payload, static_cast<size_t>(length), key);
    begin_ += frame;
    if (begin_ == end_) begin_ = end_ = 0;
    const std::string_view bytes(payload, static_cast<size_t>(length));

    switch (opcode) {
      case 0x0:
        partial_.append(bytes);
        if (!fin) continue;
        {
          const uint8_t kind = partial_opcode_;
          partial_opcode_ = 0;
          return finish(kind, partial_, &partial_);
        }
      case 0x1:
      case 0x2:
        if (fin) return finish(opcode, bytes, nullptr);
        partial_opcode_ = opcode;
        partial_.assign(bytes);
        continue;
      case 0x9:
        out.kind = WsMessage::Kind::ping;
        out.payload.assign(bytes);
        return Status::message;
      case 0xA:
        out.kind = WsMessage::Kind::pong;
        out.payload.clear();
        return Status::message;
      default:  // 0x8, the only opcode left
        out.kind = WsMessage::Kind::close;
        out.payload.clear();
        return Status::message;
    }
  }
}

}  // namespace kavro
