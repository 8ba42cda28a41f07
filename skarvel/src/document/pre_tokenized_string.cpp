/*
 * Converts a text with its ready-made tokens to JSON and back, and serves those tokens as a
 * stream. The JSON form is what a document stores for such a value, so the writer and the reader
 * here have to agree on member names. Reading stops at the first fault, which travels up through a
 * shared error object and becomes the returned error. The stream needs advance() to return true
 * before a token is read.
 */
#include "skarvel/src/document/pre_tokenized_string.h"

#include <cstdint>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "skarvel-common/error.h"
#include "skarvel-common/json.h"

namespace skarvel {
namespace {

// One numeric member: a comma unless it opens the object, the key, a colon, the number.
void write_json_field(std::string& out, std::string_view key, uint64_t value, bool first) {
  if (!first) out += ',';
  write_json_string(out, key);
  out += ':';
  fmt::format_to(std::back_inserter(out), "{}", value);
}

// The limit is the full 64-bit range, so no value to_json() writes is refused for its size.
bool read_u64(const JsonValue* v, uint64_t& out, JsonError& error) {
  return json_read_uint(*v, UINT64_MAX, "u64", out, error);
}

bool read_token(const JsonValue& v, Token& token, JsonError& error) {
  auto rec = JsonRecord::open(v, {"offset_from", "offset_to", "position", "text", "position_length"}, "struct Token",
                              error);
  if (!rec) return false;
  // The pointers follow the order of the names given to open(), so m[3] is the text and m[4] the
  // position length. Reordering that list means changing the indexes below.
  const JsonValue* m[5];
  for (size_t i = 0; i < 5; ++i)
    if ((m[i] = rec->require(i, error)) == nullptr) return false;
  // The numbers go through locals and reach the token only when every member has been read; the
  // text is written directly and may be set even on failure.
  uint64_t from = 0, to = 0, position = 0, length = 0;
  if (!read_u64(m[0], from, error) || !read_u64(m[1], to, error) || !read_u64(m[2], position, error) ||
      !json_read_string(*m[3], token.text, error) || !read_u64(m[4], length, error))
    return false;
  token.offset_from = from;
  token.offset_to = to;
  token.position = position;
  token.position_length = length;
  return true;
}

bool read_pre_tokenized(const JsonValue& v, PreTokenizedString& out, JsonError& error) {
  auto rec = JsonRecord::open(v, {"text", "tokens"}, "struct PreTokenizedString", error);
  if (!rec) return false;
  const JsonValue* text = rec->require(0, error);
  if (text == nullptr) return false;
  const JsonValue* tokens = rec->require(1, error);
  if (tokens == nullptr || !json_read_string(*text, out.text, error)) return false;
  // The kind is tested before items() is used on the value.
  if (tokens->kind() != JsonValue::Kind::Array) return json_invalid_type(*tokens, "a sequence", error);
  out.tokens.resize(tokens->items().size());
  for (size_t i = 0; i < out.tokens.size(); ++i)
    if (!read_token(tokens->items()[i], out.tokens[i], error)) return false;
  return true;
}

}  // namespace

// One token "a" gives
// {"text":"a","tokens":[{"offset_from":0,"offset_to":1,"position":0,"text":"a","position_length":1}]}.
// Without tokens the list is written as [].
std::string PreTokenizedString::to_json() const {
  std::string out;
  out.reserve(128);
  out += "{\"text\":";
  write_json_string(out, text);
  out += ",\"tokens\":[";
  for (size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    if (i > 0) out += ',';
    out += '{';
    write_json_field(out, "offset_from", t.offset_from, true);
    write_json_field(out, "offset_to", t.offset_to, false);
    write_json_field(out, "position", t.position, false);
    // Written by hand, comma included, because write_json_field() handles numbers only.
    out += ",\"text\":";
    write_json_string(out, t.text);
    write_json_field(out, "position_length", t.position_length, false);
    out += '}';
  }
  out += "]}";
  return out;
}

Result<PreTokenizedString> PreTokenizedString::from_json(std::string_view json) {
  // Document::write_leaf() makes the same test before storing, so text that would fail here is
  // refused when it is added.
  if (!is_valid_utf8(json)) return SkarvelError::invalid_argument("a pre-tokenized string's JSON is not UTF-8");
  JsonError error;
  const std::optional<JsonValue> v = parse_json(json, error);
  PreTokenizedString out;
  // A failed read may leave `out` half filled; it is dropped and only the error is returned.
  if (!v || !read_pre_tokenized(*v, out, error)) return SkarvelError::invalid_argument(error.structural());
  return out;
}

bool PreTokenizedString::operator==(const PreTokenizedString& o) const {
  // Comparing the counts first keeps the index into the other list within range below.
  if (text != o.text || tokens.size() != o.tokens.size()) return false;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const Token& a = tokens[i];
    const Token& b = o.tokens[i];
    if (a.offset_from != b.offset_from || a.offset_to != b.offset_to || a.position != b.position ||
        a.text != b.text || a.position_length != b.position_length)
      return false;
  }
  return true;
}

bool PreTokenizedStream::advance() {
  // Past the end the cursor stays put, so token() keeps failing loudly rather than reading beyond.
  if (cursor_ < static_cast<int64_t>(s_.tokens.size())) ++cursor_;
  // The size is cast to signed because a cursor of -1 would otherwise compare as a huge number.
  // From -1 over two tokens, the calls return true, true and then false, with the cursor resting
  // at 2.
  return cursor_ < static_cast<int64_t>(s_.tokens.size());
}

const Token& PreTokenizedStream::token() const {
  SKARVEL_CHECK(cursor_ >= 0, "TokenStream not initialized. You should call advance() at least once.");
  SKARVEL_CHECK(cursor_ < static_cast<int64_t>(s_.tokens.size()), "the pre-tokenized stream is past its last token");
  return s_.tokens[static_cast<size_t>(cursor_)];
}

// Goes through the const token() so that both of its checks apply here too. Changes made through
// the reference alter the stream's own token.
Token& PreTokenizedStream::token_mut() { return const_cast<Token&>(std::as_const(*this).token()); }

}  // namespace skarvel
