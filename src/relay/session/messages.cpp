/*
 * Builds each client message by appending to one string: open_message writes the bracket and the
 * type, append_element adds a comma and one more string, and the encoder closes the array. Strings
 * passed in go through append_message_string, so quotes or control bytes in them can't break the
 * JSON; only fixed text, numbers and hex are appended raw. Separately, ok_result sorts an answer
 * into the class it is counted under.
 */
#include "relay/session/messages.h"

#include <algorithm>

#include "base/text.h"
#include "json/json.h"
#include "relay/intake/ok_answer.h"
#include "relay/reason.h"

namespace kavro {

namespace {

// Most relay messages are short; one allocation covers them.
constexpr size_t kFirstCapacity = 128;

// `extra` is only a size hint. The 8 covers a two-string message's 7 bytes of punctuation; escapes
// or a third string may still make the buffer grow.
std::string open_message(std::string_view type, size_t extra) {
  std::string out;
  out.reserve(std::max(kFirstCapacity, type.size() + extra + 8));
  out.push_back('[');
  append_message_string(out, type);
  return out;
}

void append_element(std::string& out, std::string_view text) {
  out.push_back(',');
  append_message_string(out, text);
}

}  // namespace

void append_message_string(std::string& out, std::string_view s) { json::append_string(out, s); }

std::string encode_pair(std::string_view type, std::string_view text) {
  std::string out = open_message(type, text.size());
  append_element(out, text);
  out.push_back(']');
  return out;
}

std::string encode_reason(std::string_view type, std::string_view id, std::string_view reason) {
  std::string out = open_message(type, id.size() + reason.size());
  append_element(out, id);
  append_element(out, reason);
  out.push_back(']');
  return out;
}

std::string encode_ok(std::string_view id, bool accepted, std::string_view message) {
  std::string out = open_message("OK", id.size() + message.size() + 8);
  append_element(out, id);
  out += accepted ? ",true" : ",false";
  append_element(out, message);
  out.push_back(']');
  return out;
}

std::string encode_count(std::string_view query_id, uint64_t count, const std::array<uint8_t, 256>* hll) {
  std::string out = open_message("COUNT", query_id.size() + (hll ? 2 * hll->size() + 8 : 0) + 32);
  append_element(out, query_id);
  out += ",{\"count\":";
  json::append_uint(out, count);
  if (hll) {
    out += ",\"hll\":\"";
    append_hex(out, hll->data(), hll->size());
    out.push_back('"');
  }
  out += "}]";
  return out;
}

EventResult ok_result(const OkAnswer& answer) {
  if (answer.shadow_rejected) return EventResult::shadow_rejected;
  // ErrorKind::other stands for no failure here; any other kind wins over both the reason and the
  // accepted flag.
  if (answer.failure != ErrorKind::other) return EventResult::failed;
  if (answer.reason == Reason::duplicate) return EventResult::duplicate;
  if (answer.accepted) return EventResult::accepted;
  // Reached only when not accepted, so an accepted answer with Reason::error has already counted
  // as accepted.
  if (answer.reason == Reason::error) return EventResult::failed;
  return EventResult::rejected;
}

std::string_view ok_result_label(const OkAnswer& answer) { return label_of(ok_result(answer)); }

}  // namespace kavro
