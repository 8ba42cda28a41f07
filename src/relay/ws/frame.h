// The server side of WebSocket framing: what the relay writes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kavro {

enum class Opcode : uint8_t {
  continuation = 0x0,
  text = 0x1,
  binary = 0x2,
  close = 0x8,
  ping = 0x9,
  pong = 0xA,
};

// Appends the header of a final, unmasked frame carrying `length` payload
// bytes (2, 4 or 10 bytes); the caller appends the payload.
void write_frame_header(std::string& out, Opcode opcode, uint64_t length);

// The subscription id as a JSON string literal, quotes included; rendered once
// per REQ and shared by every EVENT sent for it.
std::string subscription_id_json(std::string_view id);

// Appends one complete text frame carrying ["EVENT",<sub id>,<event>], both
// parts already rendered as JSON.
void append_event_frame(std::string& out, std::string_view sub_id_json, std::string_view event_json);

}  // namespace kavro
