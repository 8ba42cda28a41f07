/*
 * Turns a stored record into event JSON by appending to one string. Tags are walked string by
 * string, with hex and address values expanded from binary, and content is escaped text or
 * re-encoded base64. What can't be rendered is dropped while the JSON stays closed, and a flag
 * records the loss.
 */
#include "record/event_json.h"

#include "base/text.h"
#include "json/json.h"

namespace kavro {

namespace {

void append_hex_string(std::string& out, const uint8_t* bytes, size_t n) {
  out.push_back('"');
  append_hex(out, bytes, n);
  out.push_back('"');
}

// What the content takes once rendered, quotes aside.
size_t content_length(const RecordView& r) {
  const size_t n = r.content.size();
  switch (r.content_form) {
    case ContentForm::Text:
      return n;
    case ContentForm::Binary:
      // Padded base64: 4 bytes give 4 * (6 / 3) = 8 characters.
      return 4 * ((n + 2) / 3);
    case ContentForm::Nip04:
      // The 28 are "?iv=" and the 24 digits of a 16-byte IV.
      return 4 * ((n + 2) / 3) + 28;
  }
  return n;
}

// Writes one tag's strings; false when one of them couldn't be rendered.
bool append_tag(std::string& out, const TagRef& tag) {
  out.push_back('[');
  TagValues values(tag);
  uint64_t written = 0;
  while (auto v = values.next()) {
    if (written++ != 0) out.push_back(',');
    switch (v->form()) {
      case TagValue::Form::Text:
        json::append_string(out, v->text());
        break;
      case TagValue::Form::Hex32:
        append_hex_string(out, v->bytes(), 32);
        break;
      case TagValue::Form::Address: {
        out.push_back('"');
        json::append_uint(out, v->kind());
        out.push_back(':');
        append_hex(out, v->bytes(), 32);
        out.push_back(':');
        // d is the only part that can need escaping.
        const size_t at = out.size();
        json::append_string(out, v->text());
        // append_string wrote its own opening quote, which would fall in the middle of the
        // address; its closing quote ends the whole string.
        out.erase(at, 1);
        break;
      }
    }
  }
  out.push_back(']');
  // The walk stops at a string that doesn't decode, leaving fewer written than counted.
  return written == tag.count;
}

}  // namespace

std::string record_to_event_json(const RecordView& record, bool* complete) {
  std::string out;
  out.reserve(366 + 2 * record.tags_block.size() + content_length(record));
  bool whole = true;

  out += "{\"id\":";
  append_hex_string(out, record.id(), 32);
  out += ",\"pubkey\":";
  append_hex_string(out, record.pubkey(), 32);
  out += ",\"created_at\":";
  json::append_uint(out, record.created_at());
  out += ",\"kind\":";
  json::append_uint(out, record.kind());
  out += ",\"tags\":[";
  RecordTags tags(record.tags_block);
  TagRef tag;
  bool first = true;
  while (tags.next(tag)) {
    if (!first) out.push_back(',');
    first = false;
    // &= still calls append_tag after an earlier failure, where && would skip the remaining tags.
    whole &= append_tag(out, tag);
  }
  whole &= !tags.ended_early();
  out += "],\"content\":";
  if (record.content_form == ContentForm::Text) {
    // decode_header checks no text, so the content is validated here.
    if (is_valid_utf8(record.content)) {
      json::append_string(out, record.content);
    } else {
      out += "\"\"";
      whole = false;
    }
  } else {
    // Base64 needs no escaping.
    out.push_back('"');
    Content::write_text(record, out);
    out.push_back('"');
  }
  out += ",\"sig\":";
  append_hex_string(out, record.sig(), 64);
  out.push_back('}');
  if (complete) *complete = whole;
  return out;
}

}  // namespace kavro
