/*
 * Encodes outgoing text frames by appending to a caller's string, so a header and its payload stay
 * contiguous. The header states the length first, so each payload size is worked out before its
 * bytes are written.
 */
#include "relay/ws/frame.h"

#include "base/endian.h"
#include "json/json.h"

namespace kavro {

void write_frame_header(std::string& out, Opcode opcode, uint64_t length) {
  out.push_back(static_cast<char>(0x80 | static_cast<uint8_t>(opcode)));
  if (length <= 125) {
    out.push_back(static_cast<char>(length));
  } else if (length <= 0xFFFF) {
    out.push_back(static_cast<char>(126));
    append_u16be(out, static_cast<uint16_t>(length));
  } else {
    out.push_back(static_cast<char>(127));
    append_u64be(out, length);
  }
}

std::string subscription_id_json(std::string_view id) {
  std::string out;
  out.reserve(128);
  json::append_string(out, id);
  return out;
}

void append_event_frame(std::string& out, std::string_view sub_id_json, std::string_view event_json) {
  static constexpr std::string_view kOpen = "[\"EVENT\",";
  // The opening is 9 bytes, so a 3-byte id and a 200-byte event give 9 + 3 + 1 + 200 + 1 = 214.
  const uint64_t payload = kOpen.size() + sub_id_json.size() + 1 + event_json.size() + 1;
  out.reserve(out.size() + 10 + payload);
  write_frame_header(out, Opcode::text, payload);
  out += kOpen;
  out += sub_id_json;
  out.push_back(',');
  out += event_json;
  out.push_back(']');
}

}  // namespace kavro
