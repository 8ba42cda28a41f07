/*
 * Parses JSON text into JsonValue trees, writes trees back compactly or indented, and reads typed
 * fields out of them. parse_json runs a recursive-descent JsonParser; the first failure is stored
 * in the caller's JsonError and passes up through false returns. Values remember where they began
 * and ended in the text, so JsonRecord and the json_read functions can still report a position
 * after parsing. The parser copies bytes from 0x80 up as they are; checking the encoding is the
 * separate job of is_valid_utf8.
 */
#include "skarvel-common/json.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iterator>

#include <fmt/format.h>

#include "skarvel-common/display.h"

namespace skarvel {

std::string JsonError::structural() const {
  return fmt::format("Error({}, line: {}, column: {})", debug_quote(message), pos.line, pos.column);
}

JsonValue::JsonValue() = default;
JsonValue JsonValue::null() { return JsonValue(); }

JsonValue JsonValue::boolean(bool b) {
  JsonValue v;
  v.kind_ = Kind::Bool;
  v.b_ = b;
  return v;
}
JsonValue JsonValue::uint(uint64_t u) {
  JsonValue v;
  v.kind_ = Kind::UInt;
  v.u_ = u;
  return v;
}
JsonValue JsonValue::string(std::string s) {
  JsonValue v;
  v.kind_ = Kind::String;
  v.s_ = std::move(s);
  return v;
}
JsonValue JsonValue::array() {
  JsonValue v;
  v.kind_ = Kind::Array;
  return v;
}
JsonValue JsonValue::object() {
  JsonValue v;
  v.kind_ = Kind::Object;
  return v;
}
// Does not change the kind, so start from array(): the writer looks at the items of an Array only.
// Returns the value itself to allow chaining.
JsonValue& JsonValue::push(JsonValue v) {
  items_.push_back(std::move(v));
  return *this;
}
// Appends without looking for the key, so setting a key twice keeps both members, written in the
// order they were added. The key position stays at its default, as a built value has no source
// text.
JsonValue& JsonValue::set(std::string key, JsonValue v) {
  members_.push_back(Member{std::move(key), {}, std::move(v)});
  return *this;
}

// Supplies the first half of messages such as "invalid type: integer `7`, expected a string".
std::string JsonValue::unexpected() const {
  switch (kind_) {
    case Kind::Null: return "null";
    case Kind::Bool: return fmt::format("boolean `{}`", b_);
    case Kind::UInt: return fmt::format("integer `{}`", u_);
    case Kind::NegInt: return fmt::format("integer `{}`", i_);
    case Kind::Float: return fmt::format("floating point `{}`", format_f64(f_));
    case Kind::String: return fmt::format("string {}", debug_quote(s_));
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

// Arrays and objects are reported where they open, since they may close many lines later; other
// values are reported at their end.
JsonPos JsonValue::error_pos() const {
  return kind_ == Kind::Array || kind_ == Kind::Object ? start_ : end_;
}

// i_ and pos_ move together, and only through bump. Each grammar method starts at its first unread
// byte and either consumes its construct and returns true, or sets error_ and returns false; a
// value left half filled by a failure is dropped by the callers.
class JsonParser {
 public:
  JsonParser(std::string_view text, JsonError& error) : s_(text), error_(error) {}

  std::optional<JsonValue> run() {
    JsonValue v;
    if (!value(v, 0)) return std::nullopt;
    skip_blanks();
    if (i_ < s_.size()) {
      // The offending byte is consumed before failing, so the reported position includes it. The
      // same step precedes many of the failures below.
      bump();
      return fail("trailing characters");
    }
    return v;
  }

 private:
  // Bounds the native stack used by value, array and object calling each other. 128 nested arrays
  // parse; the 129th opening bracket fails.
  static constexpr int kMaxDepth = 128;

  // Returning nullopt lets run() hand the failure on directly; failed() is the counterpart for the
  // methods that return bool.
  std::nullopt_t fail(std::string message) {
    error_ = JsonError{std::move(message), pos_};
    return std::nullopt;
  }
  bool failed(std::string message) {
    fail(std::move(message));
    return false;
  }
  bool at_end() const { return i_ >= s_.size(); }
  // REQUIRES: not at_end().
  char peek() const { return s_[i_]; }
  // Consumes one byte, keeping line and column.
  char bump() {
    char c = s_[i_++];
    if (c == '\n') {
      ++pos_.line;
      // Columns count consumed bytes, not characters, so the first byte of a new line is column 1
      // once it is consumed.
      pos_.column = 0;
    } else {
      ++pos_.column;
    }
    return c;
  }
  void skip_blanks() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) bump();
  }

  bool value(JsonValue& v, int depth) {
    skip_blanks();
    if (at_end()) return failed("EOF while parsing a value");
    // Taken after the blanks, so error_pos points at the value and not at the space before it.
    v.start_ = pos_;
    char c = peek();
    bool ok;
    switch (c) {
      case 'n': ok = ident("null"); v.kind_ = JsonValue::Kind::Null; break;
      case 't': ok = ident("true"); v.kind_ = JsonValue::Kind::Bool; v.b_ = true; break;
      case 'f': ok = ident("false"); v.kind_ = JsonValue::Kind::Bool; v.b_ = false; break;
      case '"':
        bump();
        v.kind_ = JsonValue::Kind::String;
        ok = string(v.s_);
        break;
      case '[':
        if (depth >= kMaxDepth) return failed("recursion limit exceeded");
        bump();
        v.kind_ = JsonValue::Kind::Array;
        // Items are parsed one level deeper than the bracket that holds them, which is what the
        // limit above counts.
        ok = array(v, depth + 1);
        break;
      case '{':
        if (depth >= kMaxDepth) return failed("recursion limit exceeded");
        bump();
        v.kind_ = JsonValue::Kind::Object;
        ok = object(v, depth + 1);
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          ok = number(v);
        } else {
          bump();
          return failed("expected value");
        }
    }
    v.end_ = pos_;
    return ok;
  }

  // Compares byte by byte, so the error lies at the first wrong character. What follows the word
  // is left to the caller: in "nullx" the x is reported as trailing characters.
  bool ident(std::string_view word) {
    for (char w : word) {
      if (at_end()) return failed("EOF while parsing a value");
      if (bump() != w) return failed("expected ident");
    }
    return true;
  }

  // Checks the JSON grammar by hand and only then converts, because the strto functions also
  // accept forms JSON forbids, such as hexadecimal or "inf". Without fraction or exponent the
  // result is UInt or NegInt if it fits, otherwise Float.
  bool number(JsonValue& v) {
    size_t begin = i_;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      bump();
    }
    if (at_end()) return failed("EOF while parsing a value");
    if (peek() == '0') {
      bump();
      // A zero may not be followed by more digits, so "01" is an invalid number and not 0 with
      // something after it.
      if (!at_end() && peek() >= '0' && peek() <= '9') {
        bump();
        return failed("invalid number");
      }
    } else if (peek() >= '1' && peek() <= '9') {
      while (!at_end() && peek() >= '0' && peek() <= '9') bump();
    } else {
      bump();
      return failed("invalid number");
    }
    bool is_float = false;
    if (!at_end() && peek() == '.') {
      is_float = true;
      bump();
      if (at_end()) return failed("EOF while parsing a value");
      if (!(peek() >= '0' && peek() <= '9')) {
        bump();
        return failed("invalid number");
      }
      while (!at_end() && peek() >= '0' && peek() <= '9') bump();
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      // An exponent makes the number a Float even when its value is whole: "1e2" becomes the
      // floating point 100.
      is_float = true;
      bump();
      if (!at_end() && (peek() == '+' || peek() == '-')) bump();
      if (at_end()) return failed("EOF while parsing a value");
      if (!(peek() >= '0' && peek() <= '9')) {
        bump();
        return failed("invalid number");
      }
      while (!at_end() && peek() >= '0' && peek() <= '9') bump();
    }
    // The strto functions need a terminating null byte, which a view into the input does not have.
    std::string text(s_.substr(begin, i_ - begin));
    if (!is_float) {
      // Integers keep their exact value while they fit 64 bits.
      errno = 0;
      if (negative) {
        long long n = std::strtoll(text.c_str(), nullptr, 10);
        // An overflow shows in errno, which a successful call leaves alone, hence the reset before
        // it. -9223372036854775809 does not fit and goes on to the double conversion below.
        if (errno == 0) {
          v.kind_ = JsonValue::Kind::NegInt;
          v.i_ = n;
          // After this, NegInt is strictly below zero, and json_read_uint accepts "-0" as 0.
          if (n == 0) {  // "-0" is an unsigned zero
            v.kind_ = JsonValue::Kind::UInt;
            v.u_ = 0;
          }
          return true;
        }
      } else {
        unsigned long long n = std::strtoull(text.c_str(), nullptr, 10);
        // 18446744073709551615 is kept exactly; one more becomes a Float and loses precision.
        if (errno == 0) {
          v.kind_ = JsonValue::Kind::UInt;
          v.u_ = n;
          return true;
        }
      }
    }
    double f = std::strtod(text.c_str(), nullptr);
    // Text such as "1e400" converts to infinity, which JSON cannot express. Values too small for a
    // double pass as zero or nearly zero.
    if (!std::isfinite(f)) return failed("number out of range");
    v.kind_ = JsonValue::Kind::Float;
    v.f_ = f;
    return true;
  }

  // Expects a code point up to 0x10FFFF that is no surrogate, which the checks in string() ensure.
  // 0xE9 becomes C3 A9.
  static void append_utf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }

  // Reads exactly four digits in either case, the highest first: "00e9" runs through 0, 0, 14 and
  // 233.
  bool hex4(uint32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) return failed("EOF while parsing a string");
      char c = bump();
      uint32_t d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return failed("invalid escape");
      out = out * 16 + d;
    }
    return true;
  }

  // After the opening quote; consumes the closing one.
  bool string(std::string& out) {
    out.clear();
    for (;;) {
      if (at_end()) return failed("EOF while parsing a string");
      char c = bump();
      if (c == '"') return true;
      // A raw line break or tab inside a string has to be escaped. The cast matters where char is
      // signed: bytes from 0x80 up would be negative and look like control characters.
      if (static_cast<unsigned char>(c) < 0x20) return failed("control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_end()) return failed("EOF while parsing a string");
      char e = bump();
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
          uint32_t c1;
          if (!hex4(c1)) return false;
          // The second half of a surrogate pair cannot stand first.
          if (c1 >= 0xDC00 && c1 <= 0xDFFF) return failed("lone leading surrogate in hex escape");
          if (c1 >= 0xD800 && c1 <= 0xDBFF) {
            if (at_end()) return failed("EOF while parsing a string");
            if (bump() != '\\') return failed("unexpected end of hex escape");
            if (at_end()) return failed("EOF while parsing a string");
            if (bump() != 'u') return failed("unexpected end of hex escape");
            uint32_t c2;
            if (!hex4(c2)) return false;
            if (c2 < 0xDC00 || c2 > 0xDFFF) return failed("lone leading surrogate in hex escape");
            // Each half carries ten bits. D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
            c1 = 0x10000 + ((c1 - 0xD800) << 10) + (c2 - 0xDC00);
          }
          append_utf8(out, c1);
          break;
        }
        default: return failed("invalid escape");
      }
    }
  }

  // Called after the opening bracket. An empty list returns early, so the loop can demand a value
  // on each round.
  bool array(JsonValue& v, int depth) {
    skip_blanks();
    if (at_end()) return failed("EOF while parsing a list");
    if (peek() == ']') {
      bump();
      return true;
    }
    for (;;) {
      JsonValue item;
      if (!value(item, depth)) return false;
      v.items_.push_back(std::move(item));
      skip_blanks();
      if (at_end()) return failed("EOF while parsing a list");
      char c = bump();
      if (c == ']') return true;
      if (c != ',') return failed("expected `,` or `]`");
      // Looks past the comma so that "[1,]" is reported as a trailing comma; value() would only
      // say "expected value".
      skip_blanks();
      if (!at_end() && peek() == ']') {
        bump();
        return failed("trailing comma");
      }
    }
  }

  // Same shape as array(), with a key and a colon before each value. Repeated keys are all kept in
  // source order; JsonRecord::open refuses them for the fields it knows.
  bool object(JsonValue& v, int depth) {
    skip_blanks();
    if (at_end()) return failed("EOF while parsing an object");
    if (peek() == '}') {
      bump();
      return true;
    }
    for (;;) {
      skip_blanks();
      if (at_end()) return failed("EOF while parsing an object");
      if (peek() != '"') {
        bump();
        return failed("key must be a string");
      }
      bump();
      JsonValue::Member m;
      if (!string(m.key)) return false;
      // Recorded right after the closing quote, for errors about the key itself: a duplicate field
      // or an unknown variant.
      m.key_end = pos_;
      skip_blanks();
      if (at_end()) return failed("EOF while parsing an object");
      if (bump() != ':') return failed("expected `:`");
      if (!value(m.value, depth)) return false;
      v.members_.push_back(std::move(m));
      skip_blanks();
      if (at_end()) return failed("EOF while parsing an object");
      char c = bump();
      if (c == '}') return true;
      if (c != ',') return failed("expected `,` or `}`");
      skip_blanks();
      if (!at_end() && peek() == '}') {
        bump();
        return failed("trailing comma");
      }
    }
  }

  std::string_view s_;
  size_t i_ = 0;
  JsonPos pos_;
  JsonError& error_;
};

std::optional<JsonValue> parse_json(std::string_view text, JsonError& error) {
  return JsonParser(text, error).run();
}

// Accepts the same sequences as utf8_sequence_len, but narrows the range of the second byte
// instead of decoding the code point.
bool is_valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    unsigned char b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    // Only the second byte's range depends on the lead. E0 from A0 and F0 from 90 shut out
    // overlong forms, ED up to 9F shuts out surrogates, and F4 up to 8F stops at U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) len = 2;
    else if (b == 0xE0) len = 3, lo = 0xA0;
    else if (b >= 0xE1 && b <= 0xEC) len = 3;
    else if (b == 0xED) len = 3, hi = 0x9F;
    else if (b >= 0xEE && b <= 0xEF) len = 3;
    else if (b == 0xF0) len = 4, lo = 0x90;
    else if (b >= 0xF1 && b <= 0xF3) len = 4;
    else if (b == 0xF4) len = 4, hi = 0x8F;
    else return false;
    // Keeps the reads below inside the text; n - i cannot wrap because i < n here.
    if (n - i < len) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (size_t k = 2; k < len; ++k)
      if ((s[i + k] & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

void write_json_string(std::string& out, std::string_view s) {
  out += '"';
  size_t plain = 0;  // start of the run of characters written as they are
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Runs are appended whole: most strings need no escape at all.
    out.append(s.data() + plain, i - plain);
    // The next run begins after the escaped character. For a"b, this writes a, then the escaped
    // quote, and the append after the loop writes b.
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
  }
  out.append(s.data() + plain, s.size() - plain);
  out += '"';
}

namespace {

// A negative indent means compact output: newline does nothing and no space follows the colon.
// Otherwise each nested level is moved in by indent spaces, and the closing bracket returns to the
// level of its opener.
void write_value(std::string& out, const JsonValue& v, int indent, int level) {
  auto newline = [&](int lv) {
    if (indent < 0) return;
    out += '\n';
    out.append(static_cast<size_t>(indent * lv), ' ');
  };
  switch (v.kind()) {
    case JsonValue::Kind::Null: out += "null"; return;
    case JsonValue::Kind::Bool: out += v.as_bool() ? "true" : "false"; return;
    case JsonValue::Kind::UInt: fmt::format_to(std::back_inserter(out), "{}", v.as_uint()); return;
    case JsonValue::Kind::NegInt: fmt::format_to(std::back_inserter(out), "{}", v.as_negint()); return;
    case JsonValue::Kind::Float: out += format_f64(v.as_float()); return;
    case JsonValue::Kind::String: write_json_string(out, v.as_string()); return;
    case JsonValue::Kind::Array: {
      out += '[';
      bool first = true;
      for (const JsonValue& item : v.items()) {
        if (!first) out += ',';
        first = false;
        newline(level + 1);
        write_value(out, item, indent, level + 1);
      }
      // first is still true for an empty array, which therefore stays "[]" in the indented form
      // too.
      if (!first) newline(level);
      out += ']';
      return;
    }
    case JsonValue::Kind::Object: {
      out += '{';
      bool first = true;
      for (const JsonValue::Member& m : v.members()) {
        if (!first) out += ',';
        first = false;
        newline(level + 1);
        write_json_string(out, m.key);
        out += indent < 0 ? ":" : ": ";
        write_value(out, m.value, indent, level + 1);
      }
      if (!first) newline(level);
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string write_json_compact(const JsonValue& v) {
  std::string out;
  write_value(out, v, -1, 0);
  return out;
}

std::string write_json_pretty(const JsonValue& v) {
  std::string out;
  write_value(out, v, 2, 0);
  return out;
}

// Matches a value against a list of field names, by key for an object or by position for an array.
// found_[i] belongs to names[i] and stays null when the field is absent; unknown keys are ignored.
// The record keeps pointers into v and the views in names, so both must outlive it.
std::optional<JsonRecord> JsonRecord::open(const JsonValue& v, std::vector<std::string_view> names,
                                           std::string_view expecting, JsonError& error) {
  JsonRecord r;
  r.v_ = &v;
  r.expecting_ = std::string(expecting);
  r.found_.assign(names.size(), nullptr);
  r.names_ = std::move(names);
  if (v.kind() == JsonValue::Kind::Array) {
    r.array_ = true;
    // Too many elements fail here, at the first surplus one; too few are accepted for now, leaving
    // null entries that missing() can report.
    if (v.items().size() > r.names_.size()) {
      error = JsonError{fmt::format("invalid length {}, expected fewer elements in array", v.items().size()),
                        v.items()[r.names_.size()].end()};
      return std::nullopt;
    }
    for (size_t i = 0; i < v.items().size(); ++i) r.found_[i] = &v.items()[i];
    return r;
  }
  if (v.kind() != JsonValue::Kind::Object) {
    json_invalid_type(v, expecting, error);
    return std::nullopt;
  }
  for (const JsonValue::Member& m : v.members()) {
    for (size_t i = 0; i < r.names_.size(); ++i) {
      if (m.key != r.names_[i]) continue;
      // Only keys in names are checked, so a repeated unknown key goes through.
      if (r.found_[i] != nullptr) {
        error = JsonError{fmt::format("duplicate field `{}`", m.key), m.key_end};
        return std::nullopt;
      }
      r.found_[i] = &m.value;
      break;
    }
  }
  return r;
}

// Sets the error and returns false, so a reader can return the call directly. For an array, i
// stands as the length found: with two names and one element, field 1 is missing and the text says
// "invalid length 1, expected ... with 2 elements".
bool JsonRecord::missing(size_t i, JsonError& error) const {
  if (array_) {
    size_t n = names_.size();
    error = JsonError{fmt::format("invalid length {}, expected {} with {} element{}", i, expecting_, n, n == 1 ? "" : "s"),
                      v_->end()};
  } else {
    error = JsonError{fmt::format("missing field `{}`", names_[i]), v_->end()};
  }
  return false;
}

// Like missing(), it returns false on purpose, to be used as the result of a failed read.
bool json_invalid_type(const JsonValue& v, std::string_view expected, JsonError& error) {
  error = JsonError{fmt::format("invalid type: {}, expected {}", v.unexpected(), expected), v.error_pos()};
  return false;
}

// This and the other typed readers write out only on success; on failure it keeps its old value.
bool json_read_bool(const JsonValue& v, bool& out, JsonError& error) {
  if (v.kind() != JsonValue::Kind::Bool) return json_invalid_type(v, "a boolean", error);
  out = v.as_bool();
  return true;
}

bool json_read_string(const JsonValue& v, std::string& out, JsonError& error) {
  if (v.kind() != JsonValue::Kind::String) return json_invalid_type(v, "a string", error);
  out = v.as_string();
  return true;
}

// max is inclusive, and type is the text that names the expected type in the error.
bool json_read_uint(const JsonValue& v, uint64_t max, std::string_view type, uint64_t& out, JsonError& error) {
  // Tested before the kind, so that -1, or 300 with a max of 255, is reported as an invalid value;
  // the check below would call a negative number an invalid type. A Float is refused even when
  // whole, so 1.0 does not pass as 1.
  if (v.kind() == JsonValue::Kind::NegInt || (v.kind() == JsonValue::Kind::UInt && v.as_uint() > max)) {
    error = JsonError{fmt::format("invalid value: {}, expected {}", v.unexpected(), type), v.end()};
    return false;
  }
  if (v.kind() != JsonValue::Kind::UInt) return json_invalid_type(v, type, error);
  out = v.as_uint();
  return true;
}

// Words the choice by count: "`a`", "`a` or `b`", and from three names on "one of `a`, `b`, `c`".
std::string json_expected_one_of(const std::vector<std::string_view>& names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) out += fmt::format("{}`{}`", i == 0 ? "" : ", ", names[i]);
  return out;
}

// Returns the index in names of the variant given either as "A" or as {"A": null}; an object with
// more members or a non-null value is an invalid type. The match is exact, including case.
std::optional<size_t> json_read_variant(const JsonValue& v, const std::vector<std::string_view>& names,
                                        std::string_view enum_name, JsonError& error) {
  const std::string* name = nullptr;
  JsonPos pos = v.end();
  if (v.kind() == JsonValue::Kind::String) {
    name = &v.as_string();
  } else if (v.kind() == JsonValue::Kind::Object && v.members().size() == 1 && v.members()[0].value.is_null()) {
    name = &v.members()[0].key;
    // An unknown name is then reported at the key and not at the end of the object.
    pos = v.members()[0].key_end;
  } else {
    json_invalid_type(v, fmt::format("enum {}", enum_name), error);
    return std::nullopt;
  }
  for (size_t i = 0; i < names.size(); ++i)
    if (*name == names[i]) return i;
  error = JsonError{fmt::format("unknown variant `{}`, expected {}", *name, json_expected_one_of(names)), pos};
  return std::nullopt;
}

}  // namespace skarvel
