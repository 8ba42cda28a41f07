/*
 * Strict JSON reading into typed values or Value trees, and compact writing of such trees. The
 * Reader moves one position over the text, while a stack of marks records the open containers and
 * whether a comma is due. Tree building, skipping and describing all peek at the next byte and
 * then use the same typed readers, so they accept the same grammar. A caller walking a container
 * begins it, then asks for the next element or key, and reads one value after each true answer
 * until it gets false. Strings are views into the text unless an escape forces a decoded copy.
 */
#include "json/json.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "base/text.h"

namespace kavro::json {
namespace {

// Containers may nest 128 deep and opening the 129th fails. This also bounds the recursion of
// read_value and skip_value, so nested input can't exhaust the call stack.
constexpr size_t kMaxDepth = 128;

// The texts of a string that is no Unicode.
constexpr std::string_view kInvalidUnicode = "invalid unicode code point";
constexpr std::string_view kLoneSurrogate = "lone surrogate in string";

// Open-container marks kept on the reader's stack.
constexpr uint8_t kArray = 1;
// The marks are separate bits, so a stack entry holds the container's kind and kFirst together,
// and clearing kFirst keeps the kind.
constexpr uint8_t kObject = 2;
constexpr uint8_t kFirst = 4;  // nothing read in it yet: no comma expected

// Multiplying kOnes by a byte repeats it in all eight lanes: 0x22 becomes 0x2222222222222222.
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// memcpy makes the load legal at any alignment; the caller must have 8 readable bytes at `p`.
inline uint64_t load8(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// Bit 7 of each byte of `w` below `n` (n <= 0x80). A marked byte may mark the bytes
// above it too, never those below, so the lowest mark is always a true one.
inline uint64_t has_less(uint64_t w, uint8_t n) { return (w - kOnes * n) & ~w & kHighs; }
// The XOR turns exactly the bytes equal to `b` into zero, and zero is the only value below 1.
inline uint64_t has_byte(uint64_t w, uint8_t b) { return has_less(w ^ (kOnes * b), 1); }

// The first byte at or after `p` that a string can't take as it is: the quote, the
// backslash, a control, and (when reading, since it needs a UTF-8 check) any byte
// above 0x7F. `n` when there is none.
template <bool kReading>
inline size_t find_special(const char* s, size_t p, size_t n) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  for (; p + 16 <= n; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + p));
    // Signed: bytes above 0x7F count as negative, so below 0x20 too.
    __m128i low = _mm_cmplt_epi8(v, space);
    // When writing, bytes above 0x7F go out unchanged, so the negative lanes are taken out of the
    // match again.
    if constexpr (!kReading) low = _mm_andnot_si128(_mm_cmplt_epi8(v, _mm_setzero_si128()), low);
    const __m128i hit = _mm_or_si128(low, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    const int mask = _mm_movemask_epi8(hit);
    // The mask has one bit per byte in text order, so its lowest set bit is the offset of the
    // first hit in the block.
    if (mask != 0) return p + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#elif __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  for (; p + 8 <= n; p += 8) {
    const uint64_t w = load8(s + p);
    uint64_t hit = has_byte(w, '"') | has_byte(w, '\\') | has_less(w, 0x20);
    if constexpr (kReading) hit |= w & kHighs;
    // On a little-endian machine the first character is the lowest byte. A mark is bit 7 of its
    // byte, so bit 23 divided by 8 gives offset 2.
    if (hit != 0) return p + static_cast<size_t>(__builtin_ctzll(hit)) / 8;
  }
#endif
  // Handles the tail too short for a whole block, and the entire text where neither block loop is
  // compiled in.
  for (; p < n; ++p) {
    const auto c = static_cast<unsigned char>(s[p]);
    if (c == '"' || c == '\\' || c < 0x20 || (kReading && c >= 0x80)) return p;
  }
  return n;
}

inline bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Spreads the code point over 6-bit groups behind a lead byte that tells the length: U+20AC
// becomes E2 82 AC. It checks nothing itself; scan_string passes no surrogates and nothing above
// U+10FFFF.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The length of the well-formed UTF-8 sequence at `p` (lead byte >= 0x80), or 0. Refuses
// overlong forms, surrogates and anything above U+10FFFF.
size_t utf8_length(const unsigned char* p, size_t avail) {
  // The caller must have at least one byte at `p`; `avail` is compared only once the lead byte has
  // told the length.
  const unsigned char c = p[0];
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  // Below 0xC2 lie the continuation bytes, which can't lead, and C0 and C1, which could only start
  // overlong forms.
  if (c < 0xC2) return 0;
  if (c < 0xE0) {
    len = 2;
  } else if (c < 0xF0) {
    len = 3;
    // After E0 a second byte below A0 would be overlong, and after ED one above 9F would make a
    // surrogate: ED A0 80 would be U+D800.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c < 0xF5) {
    len = 4;
    // After F0 a second byte below 90 would be overlong, and after F4 one above 8F would pass
    // U+10FFFF.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (avail < len) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (size_t k = 2; k < len; ++k)
    if ((p[k] & 0xC0) != 0x80) return 0;
  return len;
}

// Shortest text that reads back as the same double, always with a fraction or an
// exponent so that it reads back as a floating point number too.
void append_double(std::string& out, double d) {
  const size_t from = out.size();
  fmt::format_to(std::back_inserter(out), "{}", d);
  // The search starts at `from` because `out` may already hold text with such letters, as
  // describe_number's prefix does. The `n` matches inf and nan, which must not get a fraction.
  if (out.find_first_of(".eEn", from) == std::string::npos) out += ".0";
}

void describe_number(std::string& out, const Number& n) {
  switch (n.kind) {
    case Number::Kind::Uint:
      out += "integer `";
      append_uint(out, n.u);
      break;
    case Number::Kind::Int:
      out += "integer `";
      if (n.i == 0) out += '-';  // "-0"
      append_int(out, n.i);
      break;
    case Number::Kind::Float:
      out += "floating point `";
      append_double(out, n.d);
      break;
  }
  out += '`';
}

// Escapes only the quote and the backslash. Control characters stay raw, so the result is for
// messages and is not JSON.
void describe_string(std::string& out, std::string_view s) {
  out += "string \"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

// Empty answers for the accessors below, which return references and so need objects that outlive
// the call.
const std::vector<Value> kNoItems;
const std::vector<Member> kNoMembers;
const std::string kNoString;
const Number kNoNumber;

}  // namespace

// ---- Value ----

Value Value::boolean(bool b) {
  Value v;
  v.type_ = Type::Bool;
  v.b_ = b;
  return v;
}

Value Value::number(Number n) {
  Value v;
  v.type_ = Type::Number;
  v.n_ = n;
  return v;
}

Value Value::uint(uint64_t u) {
  Number n;
  n.kind = Number::Kind::Uint;
  n.u = u;
  // The double is filled in beside the exact integer, as read_number does. Above 2^53 it may be
  // rounded, so exact users must take `u`.
  n.d = static_cast<double>(u);
  return number(n);
}

Value Value::string(std::string s) {
  Value v;
  v.type_ = Type::String;
  v.s_ = std::move(s);
  return v;
}

Value Value::array(std::vector<Value> items) {
  Value v;
  v.type_ = Type::Array;
  // The elements are held as const, so a tree can't be changed through the pointer once it is
  // built.
  v.items_ = std::make_shared<const std::vector<Value>>(std::move(items));
  return v;
}

Value Value::object(std::vector<Member> members) {
  Value v;
  v.type_ = Type::Object;
  v.members_ = std::make_shared<const std::vector<Member>>(std::move(members));
  return v;
}

// Asking a value for the wrong kind is a caller's slip; it gets an empty answer rather
// than a crash in release builds.
bool Value::as_bool() const {
  assert(type_ == Type::Bool);
  return b_;
}

const Number& Value::as_number() const {
  assert(type_ == Type::Number);
  return type_ == Type::Number ? n_ : kNoNumber;
}

const std::string& Value::as_string() const {
  assert(type_ == Type::String);
  return type_ == Type::String ? s_ : kNoString;
}

const std::vector<Value>& Value::as_array() const {
  assert(type_ == Type::Array);
  // Tests the pointer and not the type, so a value without items gives the shared empty vector
  // instead of a null dereference.
  return items_ ? *items_ : kNoItems;
}

const std::vector<Member>& Value::as_object() const {
  assert(type_ == Type::Object);
  return members_ ? *members_ : kNoMembers;
}

// Must use the same wording as Reader::describe_value, so that a type error reads alike whether
// the value was already built or is still in the text.
std::string describe(const Value& v) {
  std::string out;
  switch (v.type()) {
    case Type::Null:
      out = "unit value";
      break;
    case Type::Bool:
      out = v.as_bool() ? "boolean `true`" : "boolean `false`";
      break;
    case Type::Number:
      describe_number(out, v.as_number());
      break;
    case Type::String:
      describe_string(out, v.as_string());
      break;
    case Type::Array:
      out = "sequence";
      break;
    case Type::Object:
      out = "map";
      break;
  }
  return out;
}

Error invalid_type(const Value& found, std::string_view expected) {
  return Error("invalid type: " + describe(found) + ", expected " + std::string(expected));
}

// ---- Reader ----

Reader::Reader(std::string_view text) : text_(text) {}

void Reader::skip_ws() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
}

Error Reader::fail(size_t at, std::string_view what, ErrorKind kind) const {
  at = std::min(at, text_.size());
  size_t line = 1, column = 1;
  for (size_t k = 0; k < at; ++k) {
    if (text_[k] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return Error(fmt::format("{} at line {} column {}", what, line, column), kind);
}

// Describing the value also reads it, so a malformed value reports its own syntax error instead of
// a type error. For 12 where a boolean was wanted the text is: invalid type: integer `12`,
// expected a boolean.
Error Reader::wrong_type(std::string_view expected) {
  auto found = describe_value();
  if (!found) return std::move(found).error();
  return Error("invalid type: " + *found + ", expected " + std::string(expected));
}

// Judges by the first byte alone and consumes only white space. A misspelt word such as nul is
// still announced as Null and fails in read_null.
Result<Type> Reader::peek() {
  skip_ws();
  if (pos_ >= text_.size()) return fail(pos_, "EOF while parsing a value");
  switch (text_[pos_]) {
    case 'n':
      return Type::Null;
    case 't':
    case 'f':
      return Type::Bool;
    case '"':
      return Type::String;
    case '[':
      return Type::Array;
    case '{':
      return Type::Object;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return Type::Number;
    default:
      return fail(pos_, "expected value");
  }
}

// `pos_` must be at the opening quote, and moves past the closing one only on success. Without an
// escape the result is a view into the text; with one it is a view into `scratch`, valid until
// that is next changed. A null `scratch` checks the string without decoding, and the view then
// still holds the raw escapes.
Result<std::string_view> Reader::scan_string(std::string* scratch) {
  const char* s = text_.data();
  const size_t n = text_.size();
  size_t p = pos_ + 1;  // past the opening quote
  const size_t start = p;
  // Plain bytes are copied in runs. For a\nb the escape appends "a" and then a newline, `run`
  // moves to the b, and the closing quote appends the rest.
  size_t run = p;  // start of the bytes not yet copied to scratch
  bool copied = false;
  for (;;) {
    p = find_special<true>(s, p, n);
    if (p >= n) return fail(n, "EOF while parsing a string");
    const unsigned char c = static_cast<unsigned char>(s[p]);
    if (c == '"') {
      pos_ = p + 1;
      if (!copied) return std::string_view(s + start, p - start);
      scratch->append(s + run, p - run);
      return std::string_view(*scratch);
    }
    if (c >= 0x80) {
      const size_t len = utf8_length(reinterpret_cast<const unsigned char*>(s + p), n - p);
      if (len == 0) return fail(p, kInvalidUnicode, ErrorKind::malformed_unicode);
      // A well-formed sequence needs no change, so it stays part of the current run.
      p += len;
      continue;
    }
    if (c < 0x20) return fail(p, "control character (\\u0000-\\u001F) found while parsing a string");
    // Only a backslash is left: an escape.
    if (scratch) {
      if (!copied) {
        // The scratch is cleared at the first escape only; later ones must keep what this string
        // has already put there.
        scratch->clear();
        copied = true;
      }
      scratch->append(s + run, p - run);
    }
    if (p + 1 >= n) return fail(n, "EOF while parsing a string");
    const char e = s[p + 1];
    char simple = 0;
    switch (e) {
      case '"': simple = '"'; break;
      case '\\': simple = '\\'; break;
      case '/': simple = '/'; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      case 'u': break;
      default: return fail(p + 1, "invalid escape");
    }
    if (simple) {
      if (scratch) scratch->push_back(simple);
      p += 2;
      run = p;
      continue;
    }
    // \uXXXX, at p.
    auto hex4 = [&](size_t at, uint32_t& out) -> Status {
      out = 0;
      for (size_t k = 0; k < 4; ++k) {
        // Running out of text is told apart from a bad digit, so a cut-off input reports EOF.
        if (at + k >= n) return fail(n, "EOF while parsing a string");
        const int h = hex_digit(s[at + k]);
        if (h < 0) return fail(at + k, "invalid escape");
        out = out * 16 + static_cast<uint32_t>(h);
      }
      return {};
    };
    uint32_t cp;
    if (auto st = hex4(p + 2, cp); !st) return std::move(st).error();
    // Surrogate errors point at the backslash of the first escape, even when the second one shows
    // the fault.
    const size_t escape_at = p;
    p += 6;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(escape_at, kLoneSurrogate, ErrorKind::malformed_unicode);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A high surrogate counts only with a low one right behind it. D83D then DE00 gives 0x10000
      // + (0x3D << 10) + 0x200, which is U+1F600.
      if (p + 1 < n && s[p] == '\\' && s[p + 1] == 'u') {
        uint32_t low;
        if (auto st = hex4(p + 2, low); !st) return std::move(st).error();
        if (low < 0xDC00 || low > 0xDFFF) return fail(escape_at, kLoneSurrogate, ErrorKind::malformed_unicode);
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        p += 6;
      } else if (p >= n || (p + 1 >= n && s[p] == '\\')) {
        // The text ended where the second escape could still have followed, so this is a cut-off
        // string and not a lone surrogate.
        return fail(n, "EOF while parsing a string");
      } else {
        return fail(escape_at, kLoneSurrogate, ErrorKind::malformed_unicode);
      }
    }
    if (scratch) append_utf8(*scratch, cp);
    run = p;
  }
}

// Any other kind of value becomes a type error. The caller must keep both the text and `scratch`
// unchanged while it uses the view.
Result<std::string_view> Reader::read_string(std::string& scratch) {
  skip_ws();
  if (pos_ >= text_.size() || text_[pos_] != '"') return wrong_type("a string");
  return scan_string(&scratch);
}

// Walks the JSON grammar by hand, gathering the integer value and the digit counts on the way.
// Plain integers become Uint, negative ones Int, and -0 is an Int so that its sign can be
// restored. A fraction, an exponent or an integer too large for 64 bits makes it a Float. `pos_`
// moves only on success.
Result<Number> Reader::read_number() {
  skip_ws();
  const char* s = text_.data();
  const size_t n = text_.size();
  if (pos_ >= n || (s[pos_] != '-' && !is_digit(s[pos_]))) return wrong_type("a number");
  const size_t start = pos_;
  size_t p = pos_;
  const bool negative = s[p] == '-';
  if (negative) ++p;
  if (p >= n) return fail(p, "EOF while parsing a value");
  if (!is_digit(s[p])) return fail(p, "invalid number");

  uint64_t mag = 0;
  bool overflow = false;
  size_t int_digits = 0;  // significant digits before the point
  if (s[p] == '0') {
    ++p;
    if (p < n && is_digit(s[p])) return fail(p, "invalid number: leading zero");
  } else {
    while (p < n && is_digit(s[p])) {
      const uint64_t d = static_cast<uint64_t>(s[p] - '0');
      // Tests before multiplying, as the product would wrap. With 1844674407370955161 read so far,
      // a next digit of 5 still fits and a 6 sets the flag.
      if (mag > (std::numeric_limits<uint64_t>::max() - d) / 10) overflow = true;
      mag = mag * 10 + d;
      ++int_digits;
      ++p;
    }
  }
  bool integral = true;
  size_t frac_zeros = 0;  // zeros after the point before the first other digit
  bool frac_nonzero = false;
  if (p < n && s[p] == '.') {
    integral = false;
    ++p;
    if (p >= n) return fail(p, "EOF while parsing a value");
    if (!is_digit(s[p])) return fail(p, "invalid number");
    while (p < n && is_digit(s[p])) {
      if (s[p] != '0') frac_nonzero = true;
      // Counts only leading zeros: 0.001 gives 2, which places its first significant digit at
      // 10^-3.
      if (!frac_nonzero) ++frac_zeros;
      ++p;
    }
  }
  int64_t exp = 0;
  if (p < n && (s[p] == 'e' || s[p] == 'E')) {
    integral = false;
    ++p;
    bool exp_negative = false;
    if (p < n && (s[p] == '+' || s[p] == '-')) exp_negative = s[p++] == '-';
    if (p >= n) return fail(p, "EOF while parsing a value");
    if (!is_digit(s[p])) return fail(p, "invalid number");
    while (p < n && is_digit(s[p])) {
      // The exponent stops growing at seven digits, so it can't overflow. That loses nothing in
      // the result, because from_chars reads the exponent from the text and `exp` only decides
      // between overflow and underflow.
      if (exp < 1000000) exp = exp * 10 + (s[p] - '0');
      ++p;
    }
    if (exp_negative) exp = -exp;
  }

  Number num;
  if (integral && !overflow) {
    if (!negative) {
      num.kind = Number::Kind::Uint;
      num.u = mag;
      num.d = static_cast<double>(mag);
      pos_ = p;
      return num;
    }
    // An int64_t reaches one further below zero than above it. The magnitude 2^63 has no positive
    // int64_t to negate, so it is mapped straight to the minimum.
    constexpr uint64_t kMinMag = uint64_t{1} << 63;
    if (mag <= kMinMag) {
      num.kind = Number::Kind::Int;
      num.i = mag == kMinMag ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
      num.d = -static_cast<double>(mag);
      pos_ = p;
      return num;
    }
  }
  num.kind = Number::Kind::Float;
  double d = 0;
  auto [end, ec] = std::from_chars(s + start, s + p, d);
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: which one follows from the position of the
    // first significant digit.
    const int64_t magnitude = int_digits > 0 ? static_cast<int64_t>(int_digits) - 1 + exp
                                             : -static_cast<int64_t>(frac_zeros) - 1 + exp;
    // 1e400 has one integer digit, so its magnitude is 0 + 400 and it is refused. 0.001e-400 gives
    // -2 - 1 - 400 = -403 and becomes zero with its sign kept.
    if (magnitude > 0) return fail(start, "number out of range");
    d = negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || end != s + p) {
    // The conversion must use up exactly the span the grammar accepted.
    return fail(start, "invalid number");
  }
  num.d = d;
  pos_ = p;
  return num;
}

Result<bool> Reader::read_bool() {
  skip_ws();
  const std::string_view rest = text_.substr(pos_);
  if (rest.empty() || (rest[0] != 't' && rest[0] != 'f')) return wrong_type("a boolean");
  const std::string_view word = rest[0] == 't' ? "true" : "false";
  // Comparing byte by byte tells a cut-off word from a wrong one: "tru" reports EOF, while "trx"
  // fails at the x. What follows the word is left for the next call to judge.
  for (size_t k = 0; k < word.size(); ++k) {
    if (k >= rest.size()) return fail(text_.size(), "EOF while parsing a value");
    if (rest[k] != word[k]) return fail(pos_ + k, "expected value");
  }
  pos_ += word.size();
  return rest[0] == 't';
}

// Works like read_bool: `pos_` stays at the word unless all of it matches.
Status Reader::read_null() {
  skip_ws();
  const std::string_view rest = text_.substr(pos_);
  if (rest.empty() || rest[0] != 'n') return wrong_type("unit");
  constexpr std::string_view word = "null";
  for (size_t k = 0; k < word.size(); ++k) {
    if (k >= rest.size()) return fail(text_.size(), "EOF while parsing a value");
    if (rest[k] != word[k]) return fail(pos_ + k, "expected value");
  }
  pos_ += word.size();
  return {};
}

Status Reader::begin_array() {
  skip_ws();
  if (pos_ >= text_.size() || text_[pos_] != '[') return wrong_type("a sequence");
  if (stack_.size() >= kMaxDepth) return fail(pos_, "recursion limit exceeded");
  // Only the bracket is consumed. kFirst makes the next next_element call accept an element
  // without a comma.
  stack_.push_back(kArray | kFirst);
  depth_ = static_cast<int>(stack_.size());
  ++pos_;
  return {};
}

// True means that a value is due, and the caller must read or skip exactly one before calling
// again. False means that the bracket was consumed and the container popped. Inner containers must
// be closed first, since the top mark has to be this array's.
Result<bool> Reader::next_element() {
  assert(!stack_.empty() && (stack_.back() & kArray));
  skip_ws();
  if (pos_ >= text_.size()) return fail(pos_, "EOF while parsing a list");
  uint8_t& top = stack_.back();
  const char c = text_[pos_];
  if (c == ']') {
    ++pos_;
    stack_.pop_back();
    depth_ = static_cast<int>(stack_.size());
    return false;
  }
  if (top & kFirst) {
    top &= static_cast<uint8_t>(~kFirst);
    // The byte is not checked here, so in [,1] it is the read of the value that fails on the
    // comma.
    return true;
  }
  if (c != ',') return fail(pos_, "expected `,` or `]`");
  ++pos_;
  skip_ws();
  // Looking past the comma catches [1,] here. If the text ends instead, the following read reports
  // the EOF.
  if (pos_ < text_.size() && text_[pos_] == ']') return fail(pos_, "trailing comma");
  return true;
}

Status Reader::begin_object() {
  skip_ws();
  if (pos_ >= text_.size() || text_[pos_] != '{') return wrong_type("a map");
  if (stack_.size() >= kMaxDepth) return fail(pos_, "recursion limit exceeded");
  stack_.push_back(kObject | kFirst);
  depth_ = static_cast<int>(stack_.size());
  ++pos_;
  return {};
}

// Reads a key and its colon, leaving the value next. Null arguments serve skip_value, which needs
// the key checked but not kept. As in next_element, false closes the container and each true
// obliges the caller to take one value.
Result<bool> Reader::key(std::string_view* key, std::string* scratch) {
  assert(!stack_.empty() && (stack_.back() & kObject));
  skip_ws();
  if (pos_ >= text_.size()) return fail(pos_, "EOF while parsing an object");
  uint8_t& top = stack_.back();
  if (text_[pos_] == '}') {
    ++pos_;
    stack_.pop_back();
    depth_ = static_cast<int>(stack_.size());
    return false;
  }
  if (top & kFirst) {
    top &= static_cast<uint8_t>(~kFirst);
  } else {
    if (text_[pos_] != ',') return fail(pos_, "expected `,` or `}`");
    ++pos_;
    skip_ws();
    // Needed because the next tests index the text directly, unlike in next_element, which leaves
    // the end of input to the value read.
    if (pos_ >= text_.size()) return fail(pos_, "EOF while parsing an object");
    if (text_[pos_] == '}') return fail(pos_, "trailing comma");
  }
  if (text_[pos_] != '"') return fail(pos_, "key must be a string");
  auto k = scan_string(scratch);
  if (!k) return std::move(k).error();
  // The view may point into `scratch`, so it is good only until the next key is read with the same
  // buffer.
  if (key) *key = *k;
  skip_ws();
  if (pos_ >= text_.size()) return fail(pos_, "EOF while parsing an object");
  if (text_[pos_] != ':') return fail(pos_, "expected `:`");
  ++pos_;
  return true;
}

Result<bool> Reader::next_key(std::string_view& key_out, std::string& scratch) {
  return key(&key_out, &scratch);
}

// Skipping is as strict as reading: escapes, UTF-8, number ranges and nesting are all checked, but
// no tree or decoded string is built.
Status Reader::skip_value() {
  auto t = peek();
  if (!t) return std::move(t).error();
  switch (*t) {
    case Type::Null:
      return read_null();
    case Type::Bool: {
      auto b = read_bool();
      if (!b) return std::move(b).error();
      return {};
    }
    case Type::Number: {
      auto num = read_number();
      if (!num) return std::move(num).error();
      return {};
    }
    case Type::String: {
      auto s = scan_string(nullptr);
      if (!s) return std::move(s).error();
      return {};
    }
    case Type::Array: {
      if (auto st = begin_array(); !st) return st;
      for (;;) {
        auto more = next_element();
        if (!more) return std::move(more).error();
        if (!*more) return {};
        if (auto st = skip_value(); !st) return st;
      }
    }
    case Type::Object: {
      if (auto st = begin_object(); !st) return st;
      for (;;) {
        auto more = key(nullptr, nullptr);
        if (!more) return std::move(more).error();
        if (!*more) return {};
        if (auto st = skip_value(); !st) return st;
      }
    }
  }
  return {};
}

// Builds the tree by recursion, one level for each open container. Members keep their order in the
// text, and repeated keys are all kept.
Result<Value> Reader::read_value() {
  auto t = peek();
  if (!t) return std::move(t).error();
  switch (*t) {
    case Type::Null:
      if (auto st = read_null(); !st) return std::move(st).error();
      return Value();
    case Type::Bool: {
      auto b = read_bool();
      if (!b) return std::move(b).error();
      return Value::boolean(*b);
    }
    case Type::Number: {
      auto num = read_number();
      if (!num) return std::move(num).error();
      return Value::number(*num);
    }
    case Type::String: {
      std::string scratch;
      auto s = scan_string(&scratch);
      if (!s) return std::move(s).error();
      // Equal pointers mean that an escape was decoded into `scratch`, so the buffer can be moved
      // into the value. Otherwise the view lies in the text and has to be copied.
      if (s->data() == scratch.data()) return Value::string(std::move(scratch));
      return Value::string(std::string(*s));
    }
    case Type::Array: {
      if (auto st = begin_array(); !st) return std::move(st).error();
      std::vector<Value> items;
      for (;;) {
        auto more = next_element();
        if (!more) return std::move(more).error();
        if (!*more) break;
        auto v = read_value();
        if (!v) return std::move(v).error();
        items.push_back(std::move(v).value());
      }
      return Value::array(std::move(items));
    }
    case Type::Object: {
      if (auto st = begin_object(); !st) return std::move(st).error();
      std::vector<Member> members;
      std::string scratch;
      for (;;) {
        std::string_view k;
        auto more = key(&k, &scratch);
        if (!more) return std::move(more).error();
        if (!*more) break;
        Member m;
        // Copied at once because the next key may overwrite the scratch the view points into.
        m.key = std::string(k);
        auto v = read_value();
        if (!v) return std::move(v).error();
        m.value = std::move(v).value();
        members.push_back(std::move(m));
      }
      return Value::object(std::move(members));
    }
  }
  return Value();
}

// Consumes the value it describes. Scalars are quoted with their content, while containers are
// checked to their end and named only by kind.
Result<std::string> Reader::describe_value() {
  auto t = peek();
  if (!t) return std::move(t).error();
  std::string out;
  switch (*t) {
    case Type::Null:
      if (auto st = read_null(); !st) return std::move(st).error();
      return std::string("unit value");
    case Type::Bool: {
      auto b = read_bool();
      if (!b) return std::move(b).error();
      return std::string(*b ? "boolean `true`" : "boolean `false`");
    }
    case Type::Number: {
      auto num = read_number();
      if (!num) return std::move(num).error();
      describe_number(out, *num);
      return out;
    }
    case Type::String: {
      std::string scratch;
      auto s = scan_string(&scratch);
      if (!s) return std::move(s).error();
      describe_string(out, *s);
      return out;
    }
    case Type::Array:
      if (auto st = skip_value(); !st) return std::move(st).error();
      return std::string("sequence");
    case Type::Object:
      if (auto st = skip_value(); !st) return std::move(st).error();
      return std::string("map");
  }
  return out;
}

// Without this call, text after the first value goes unnoticed, so "1 2" would pass as 1.
Status Reader::finish() {
  skip_ws();
  if (pos_ < text_.size()) return fail(pos_, "trailing characters");
  return {};
}

Result<Value> parse(std::string_view text) {
  Reader reader(text);
  auto v = reader.read_value();
  if (!v) return v;
  if (auto st = reader.finish(); !st) return std::move(st).error();
  return v;
}

// ---- writing ----

namespace {



}  // namespace

// Writes the text with its quotes, copying plain runs whole and escaping what find_special stops
// at. Bytes above 0x7F are passed through unchecked, so the output is valid UTF-8 only if the
// input was.
void append_string(std::string& out, std::string_view text) {
  const char* s = text.data();
  const size_t n = text.size();
  // Room for the text and two quotes, enough when nothing needs an escape; each escape makes the
  // string longer.
  out.reserve(out.size() + n + 2);
  out.push_back('"');
  size_t run = 0, p = 0;
  while (p < n) {
    p = find_special<false>(s, p, n);
    if (p >= n) break;
    const unsigned char c = static_cast<unsigned char>(s[p]);
    const char e = kStringEscape[c];  // never 0 here
    out.append(s + run, p - run);
    out.push_back('\\');
    out.push_back(e);
    if (e == 'u') {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
    // The next run begins after the escaped byte, which has been written in its other form.
    run = ++p;
  }
  out.append(s + run, n - run);
  out.push_back('"');
}

void append_uint(std::string& out, uint64_t v) {
  // The longest outputs are 20 characters, for the largest uint64_t and the smallest int64_t, so
  // to_chars can't run out of room and its error code is not read.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_int(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Writes without white space and keeps members in their stored order, descending into containers
// by recursion.
void append_value(std::string& out, const Value& v) {
  switch (v.type()) {
    case Type::Null:
      out += "null";
      break;
    case Type::Bool:
      out += v.as_bool() ? "true" : "false";
      break;
    case Type::Number: {
      const Number& n = v.as_number();
      switch (n.kind) {
        case Number::Kind::Uint:
          append_uint(out, n.u);
          break;
        case Number::Kind::Int:
          if (n.i == 0) out += '-';  // keeps "-0" an Int when read back
          append_int(out, n.i);
          break;
        case Number::Kind::Float:
          // JSON has no text for infinities and NaN; they cannot come from parsing.
          if (std::isfinite(n.d)) {
            // Goes through append_double so that a whole value such as 2 is written as 2.0 and
            // reads back as a Float, not as a Uint.
            append_double(out, n.d);
          } else {
            out += "null";
          }
          break;
      }
      break;
    }
    case Type::String:
      append_string(out, v.as_string());
      break;
    case Type::Array: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        append_value(out, item);
      }
      out.push_back(']');
      break;
    }
    case Type::Object: {
      out.push_back('{');
      bool first = true;
      for (const Member& m : v.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        // Keys are escaped like any string, since a decoded key may hold quotes or control
        // characters.
        append_string(out, m.key);
        out.push_back(':');
        append_value(out, m.value);
      }
      out.push_back('}');
      break;
    }
  }
}

std::string to_string(const Value& v) {
  std::string out;
  append_value(out, v);
  return out;
}

}  // namespace kavro::json
