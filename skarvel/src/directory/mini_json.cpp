/*
 * Turns JSON text into a tree of Value nodes and writes strings back as JSON. parse() runs one
 * Parser over a borrowed view: value() looks at the next byte, hands over to the matching reader,
 * and array() and object() call it again for what they hold. A reader that fails stores the error
 * in err_ and returns false, which travels up unchanged until run() returns that error. The
 * position moves through advance(), so line and column stay right for errors and for the end
 * recorded in each Value. read_u32() and invalid_type() then use that recorded end to place
 * complaints about a well-formed value of the wrong kind.
 */
#include "skarvel/src/directory/mini_json.h"

#include <charconv>

#include "skarvel-common/error.h"

#include <fmt/format.h>

namespace skarvel::mini_json {

std::string Error::debug() const {
  // Holds the opening quote already; the format string below supplies the closing one.
  std::string quoted = "\"";
  for (char c : message) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return fmt::format("Error({}\", line: {}, column: {})", quoted, line, column);
}

std::string Error::to_string() const { return fmt::format("{} at line {} column {}", message, line, column); }

std::string Value::unexpected() const {
  switch (type) {
    case Type::Null: return "null";
    case Type::Bool: return fmt::format("boolean `{}`", boolean);
    case Type::Number:
      // The number's own spelling decides: `1e3` is called floating point although its value is
      // whole.
      if (text.find_first_of(".eE") != std::string::npos) return fmt::format("floating point `{}`", text);
      return fmt::format("integer `{}`", text);
    case Type::String: {
      std::string out = "string \"";
      for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      return out + "\"";
    }
    case Type::Array: return "sequence";
    case Type::Object: return "map";
  }
  return "value";
}

std::optional<uint32_t> Value::as_u32() const {
  // Refuses by spelling, so `-0`, `1.0` and `1e2` give nothing even though their values would fit.
  if (type != Type::Number || text.empty() || text[0] == '-' || text.find_first_of(".eE") != std::string::npos)
    return std::nullopt;
  uint32_t v = 0;
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Overflow shows in ec: 4294967295 is read, 4294967296 is not. The pointer check demands that
  // the whole text was used.
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

Error invalid_type(const Value& v, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", v.unexpected(), expected), v.line, v.column, false};
}

std::variant<uint32_t, Error> read_u32(const Value& v) {
  if (std::optional<uint32_t> u = v.as_u32()) return *u;
  // An integer that as_u32() refused has the right type but a bad value, so `-1` gives "invalid
  // value: integer `-1`", while `1.5` falls through to "invalid type: floating point `1.5`".
  if (v.type == Value::Type::Number && v.text.find_first_of(".eE") == std::string::npos)
    return Error{fmt::format("invalid value: integer `{}`, expected u32", v.text), v.line, v.column, false};
  return invalid_type(v, "u32");
}

namespace {

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  std::variant<Value, Error> run() {
    Value v;
    if (!value(v, 0)) return err_;
    skip_ws();
    // Blanks may follow the value, nothing else. The stray byte is consumed first so that the
    // column points at it: `1 2` fails at column 3.
    if (pos_ != s_.size()) {
      advance();
      return fail("trailing characters");
    }
    return v;
  }

 private:
  // Returns false so that a reader can record the error and leave in one statement; callers must
  // pass the false on without parsing further, or a later error would replace this one.
  bool fail_at(std::string message, bool eof) {
    err_ = Error{std::move(message), line_, col_, eof};
    return false;
  }
  Error fail(std::string message) { return Error{std::move(message), line_, col_, false}; }
  bool eof_error(std::string_view what) { return fail_at(fmt::format("EOF while parsing {}", what), true); }

  // Needs pos_ < s_.size(). The column counts bytes consumed on the current line, not characters,
  // and a line feed sets it to 0 on the next line.
  void advance() {
    if (s_[pos_] == '\n') {
      ++line_;
      col_ = 0;
    } else {
      ++col_;
    }
    ++pos_;
  }
  void skip_ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) advance();
  }
  void mark(Value& v) const {
    v.line = line_;
    v.column = col_;
  }

  bool literal(std::string_view word) {
    // Compares byte by byte so that `nul` at the end of the text is an early end, while `nulx` is
    // a wrong word. What follows a complete word is left to the caller: `nullx` fails later as
    // trailing characters.
    for (char c : word) {
      if (pos_ == s_.size()) return eof_error("a value");
      if (s_[pos_] != c) {
        advance();
        return fail_at("expected ident", false);
      }
      advance();
    }
    return true;
  }

  bool value(Value& v, int depth) {
    skip_ws();
    if (pos_ == s_.size()) return eof_error("a value");
    const char c = s_[pos_];
    bool ok = true;
    switch (c) {
      case 'n': v.type = Value::Type::Null; ok = literal("null"); break;
      case 't': v.type = Value::Type::Bool; v.boolean = true; ok = literal("true"); break;
      case 'f': v.type = Value::Type::Bool; ok = literal("false"); break;
      case '"': v.type = Value::Type::String; advance(); ok = string(v.text); break;
      // Only containers add to the depth, so the outermost array or object is at depth 1 and a
      // scalar inside it adds nothing.
      case '[': ok = array(v, depth + 1); break;
      case '{': ok = object(v, depth + 1); break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          v.type = Value::Type::Number;
          ok = number(v.text);
        } else {
          advance();
          ok = fail_at("expected value", false);
        }
    }
    // Marked after the reader has run, so the position is that of the value's last byte, such as
    // the closing bracket of an array.
    if (ok) mark(v);
    return ok;
  }

  bool digits() {
    const size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') advance();
    // At least one digit is required, which refuses `-`, `1.` and `1e`; at the end of the text
    // these count as cut short.
    if (pos_ == start) {
      if (pos_ == s_.size()) return eof_error("a value");
      advance();
      return fail_at("invalid number", false);
    }
    return true;
  }

  bool number(std::string& out) {
    const size_t start = pos_;
    if (s_[pos_] == '-') advance();
    // A leading zero must stand alone before any fraction or exponent: `0.5` passes, `05` does
    // not.
    if (pos_ < s_.size() && s_[pos_] == '0') {
      advance();
      if (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') return fail_at("invalid number", false);
    } else if (!digits()) {
      return false;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      advance();
      if (!digits()) return false;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      advance();
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) advance();
      if (!digits()) return false;
    }
    // Keeps the spelling as written, since no conversion happens here; as_u32() and unexpected()
    // work from this text.
    out.assign(s_.substr(start, pos_ - start));
    return true;
  }

  // Expects a code point up to 0x10FFFF that is no surrogate, which the escape handling in
  // string() ensures. U+20AC takes the three-byte branch and becomes E2 82 AC.
  static void put_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  bool hex4(uint32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ == s_.size()) return eof_error("a string");
      const char c = s_[pos_];
      // Consumed before it is checked, so an error's column includes the bad digit.
      advance();
      uint32_t d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return fail_at("invalid escape", false);
      out = out * 16 + d;
    }
    return true;
  }

  // After the opening quote.
  bool string(std::string& out) {
    for (;;) {
      if (pos_ == s_.size()) return eof_error("a string");
      const auto c = static_cast<unsigned char>(s_[pos_]);
      advance();
      if (c == '"') return true;
      if (c < 0x20) return fail_at("control character (\\u0000-\\u001F) found while parsing a string", false);
      if (c != '\\') {
        // A multi-byte sequence is checked and appended whole by utf8_tail(); only ASCII bytes are
        // appended one at a time here.
        if (c >= 0x80 && !utf8_tail(out)) return false;
        if (c < 0x80) out += static_cast<char>(c);
        continue;
      }
      if (pos_ == s_.size()) return eof_error("a string");
      const char e = s_[pos_];
      advance();
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp;
          if (!hex4(cp)) return false;
          // A low surrogate has no meaning without a high one before it, and storing it would put
          // invalid UTF-8 in the string.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_at("lone leading surrogate in hex escape", false);
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') {
              if (pos_ >= s_.size()) return eof_error("a string");
              return fail_at("unexpected end of hex escape", false);
            }
            advance();
            advance();
            uint32_t lo;
            if (!hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) return fail_at("lone leading surrogate in hex escape", false);
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          put_utf8(out, cp);
          break;
        }
        default: return fail_at("invalid escape", false);
      }
    }
  }

  // The rest of a multi-byte UTF-8 sequence whose first byte was just read.
  bool utf8_tail(std::string& out) {
    // The lead byte is already consumed, hence the step back here and the loop below that starts
    // at 1.
    const size_t start = pos_ - 1;
    const size_t n = utf8_sequence_len(s_, start);
    // Zero means no valid sequence starts here. Padding with continuation bytes tells the two
    // causes apart: E2 82 at the end of the text becomes valid once padded, so it was cut short,
    // while a stray FF stays invalid.
    if (n == 0) {
      // A sequence cut short by the end of the text is the text's end.
      if (s_.size() - start < 4 && utf8_sequence_len(std::string(s_.substr(start)) + "\x80\x80\x80", 0) != 0)
        return eof_error("a string");
      return fail_at("invalid unicode code point", false);
    }
    for (size_t k = 1; k < n; ++k) advance();
    out.append(s_.substr(start, n));
    return true;
  }

  bool array(Value& v, int depth) {
    // 128 nested containers are accepted and the next is refused, which bounds the recursion and
    // so the stack that hostile or broken input can use.
    if (depth > 128) return fail_at("recursion limit exceeded", false);
    v.type = Value::Type::Array;
    advance();
    skip_ws();
    // The empty array is handled only here, so a comma must be followed by a value: in `[1,]`
    // value() meets the bracket and fails.
    if (pos_ < s_.size() && s_[pos_] == ']') {
      advance();
      return true;
    }
    for (;;) {
      Value item;
      if (!value(item, depth)) return false;
      v.items.push_back(std::move(item));
      skip_ws();
      if (pos_ == s_.size()) return eof_error("a list");
      const char c = s_[pos_];
      advance();
      if (c == ']') return true;
      if (c != ',') return fail_at("expected `,` or `]`", false);
    }
  }

  bool object(Value& v, int depth) {
    if (depth > 128) return fail_at("recursion limit exceeded", false);
    v.type = Value::Type::Object;
    advance();
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      advance();
      return true;
    }
    for (;;) {
      skip_ws();
      if (pos_ == s_.size()) return eof_error("an object");
      // Reached after a comma too, so `{"a":1,}` fails here.
      if (s_[pos_] != '"') {
        advance();
        return fail_at("key must be a string", false);
      }
      advance();
      std::string key;
      if (!string(key)) return false;
      skip_ws();
      if (pos_ == s_.size()) return eof_error("an object");
      if (s_[pos_] != ':') {
        advance();
        return fail_at("expected `:`", false);
      }
      advance();
      Value member;
      if (!value(member, depth)) return false;
      // Key and value are added together once both have parsed, so keys[i] names items[i]; a
      // repeated name adds another pair.
      v.keys.push_back(std::move(key));
      v.items.push_back(std::move(member));
      skip_ws();
      if (pos_ == s_.size()) return eof_error("an object");
      const char c = s_[pos_];
      advance();
      if (c == '}') return true;
      if (c != ',') return fail_at("expected `,` or `}`", false);
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
  size_t line_ = 1;
  size_t col_ = 0;
  Error err_;
};

}  // namespace

std::variant<Value, Error> parse(std::string_view text) { return Parser(text).run(); }

void append_string(std::string& out, std::string_view text) {
  out += '"';
  for (char ch : text) {
    // Unsigned, so that bytes from 0x80 up are not taken for controls where char is signed; they
    // are copied unchanged and their UTF-8 is not checked.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) out += fmt::format("\\u{:04x}", c);
        else out += ch;
    }
  }
  out += '"';
}

}  // namespace skarvel::mini_json
