// Feeds a byte stream to a FrameReader the way the connection loop reads a
// socket, in chunks a caller chooses, and records what comes out: for tests
// and the decoder's fuzz target, which check that the chunking changes nothing
// and that the buffer stays bounded.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/ws/decode.h"

namespace kavro::test {

// The room the loop reserves when reading (and its threshold), and the scratch
// read of an idle connection.
inline constexpr size_t kLoopReserve = 16384;
inline constexpr size_t kLoopLowWater = 4096;
inline constexpr size_t kLoopScratch = 256;

struct FeedResult {
  // One line per message ("text <payload>", "ping <payload>", "pong", ...),
  // then "error <code> <text>" or "incomplete" when the stream ended inside a frame.
  std::vector<std::string> events;
  size_t max_capacity = 0;
};

inline std::string describe(const WsMessage& m) {
  switch (m.kind) {
    case WsMessage::Kind::text: return "text " + m.payload;
    case WsMessage::Kind::binary: return "binary " + m.payload;
    case WsMessage::Kind::ping: return "ping " + m.payload;
    case WsMessage::Kind::pong: return m.payload.empty() ? "pong" : "pong with a payload";
    case WsMessage::Kind::close: return m.payload.empty() ? "close" : "close with a payload";
  }
  return "?";
}

inline std::string describe(const WsError& e) { return "error " + std::to_string(e.close_code()) + " " + e.to_string(); }

// `next_chunk` gives the size of each read (at least 1 is taken). The first
// `already_read` bytes are handed to the reader as the bytes behind the upgrade.
inline FeedResult feed_frames(uint64_t largest, std::string_view stream, const std::function<size_t()>& next_chunk,
                              size_t already_read = 0) {
  FeedResult result;
  already_read = std::min(already_read, stream.size());
  FrameReader reader(largest, stream.substr(0, already_read));
  size_t pos = already_read;
  WsMessage message;
  WsError error;
  for (;;) {
    const FrameReader::Status status = reader.decode(message, error);
    result.max_capacity = std::max(result.max_capacity, reader.capacity());
    if (status == FrameReader::Status::message) {
      result.events.push_back(describe(message));
      continue;
    }
    if (status == FrameReader::Status::error) {
      result.events.push_back(describe(error));
      return result;
    }
    if (pos == stream.size()) {
      if (reader.buffered() != 0 || reader.message_in_progress()) result.events.push_back("incomplete");
      return result;
    }
    size_t n = std::clamp<size_t>(next_chunk(), 1, stream.size() - pos);
    if (reader.buffered() == 0 && n % 2 == 1) {
      // An idle connection: the buffer goes, the bytes come through the scratch area.
      reader.release();
      n = std::min(n, kLoopScratch);
      if (reader.spare_room() < kLoopReserve) reader.reserve_more(kLoopReserve);
      reader.append(stream.substr(pos, n));
    } else {
      if (reader.spare_room() < kLoopLowWater) reader.reserve_more(kLoopReserve);
      const std::span<char> room = reader.spare();
      n = std::min(n, room.size());
      std::memcpy(room.data(), stream.data() + pos, n);
      reader.commit(n);
    }
    pos += n;
    result.max_capacity = std::max(result.max_capacity, reader.capacity());
  }
}

// The most the buffer may hold fed as above: the largest frame, its longest
// header, the loop's reserve; or the bytes behind the upgrade when they are more.
inline size_t frame_buffer_bound(uint64_t largest, size_t already_read = 0) {
  return std::max<size_t>(already_read, static_cast<size_t>(largest) + 14 + kLoopReserve);
}

}  // namespace kavro::test
