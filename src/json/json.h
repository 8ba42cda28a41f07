// JSON reading and writing. A pull reader over the text (for the hot paths that read
// straight into their own types) and a small tree built on it. Strings are checked to
// be valid UTF-8 and escapes must not leave a lone surrogate. Writing escapes exactly
// as NIP-01's canonical form asks.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace kavro::json {

enum class Type : uint8_t { Null, Bool, Number, String, Array, Object };

// A number as written: a non-negative integer that fits in 64 bits (Uint), a negative
// one that fits in 64 bits signed (Int), or anything else (Float: a fraction, an
// exponent, or an integer too large for either), whose double value is kept.
// `u` is set for Uint, `i` for Int, and `d` holds the value as a double for every kind.
// "-0" is Int with i = 0: it was written negative, so it is no non-negative integer.
struct Number {
  enum class Kind : uint8_t { Uint, Int, Float };
  Kind kind = Kind::Uint;
  uint64_t u = 0;
  int64_t i = 0;
  double d = 0;
};

class Value;
struct Member;

class Value {
 public:
  Value() = default;  // null
  static Value boolean(bool b);
  static Value number(Number n);
  static Value uint(uint64_t u);
  static Value string(std::string s);
  static Value array(std::vector<Value> items);
  static Value object(std::vector<Member> members);

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::Null; }
  bool as_bool() const;
  const Number& as_number() const;
  const std::string& as_string() const;
  const std::vector<Value>& as_array() const;
  // Members in the text's order; a key given twice appears twice.
  const std::vector<Member>& as_object() const;

 private:
  Type type_ = Type::Null;
  bool b_ = false;
  Number n_;
  std::string s_;
  std::shared_ptr<const std::vector<Value>> items_;
  std::shared_ptr<const std::vector<Member>> members_;
};

struct Member {
  std::string key;
  Value value;
};

// How a value is named in "invalid type: {}, expected {}": string "x" (quotes and
// backslashes escaped), integer `5`, integer `-5`, floating point `1.5`, boolean `true`,
// unit value (null), sequence, map.
std::string describe(const Value& v);

// "invalid type: {found}, expected {expected}"
Error invalid_type(const Value& found, std::string_view expected);

// A pull reader. Nesting deeper than 128 arrays and objects is refused. Reading a value
// as the wrong kind consumes it and fails with "invalid type: {found}, expected {kind}",
// kind being a string, a number, a boolean, unit, a sequence or a map. Syntax errors end
// in " at line L column C" (1-based, columns in bytes). A string that is no Unicode
// (bytes not UTF-8, or an escape leaving a lone surrogate) fails with an error of kind
// malformed_unicode; every other error is of kind other.
class Reader {
 public:
  explicit Reader(std::string_view text);

  // The type of the next value (white space skipped), not consuming it.
  Result<Type> peek();
  // A string; the view points into the text or, when it had escapes, into `scratch`.
  Result<std::string_view> read_string(std::string& scratch);
  Result<Number> read_number();
  Result<bool> read_bool();
  Status read_null();
  Status begin_array();
  // Whether another element follows (consuming the comma); false consumes the "]".
  Result<bool> next_element();
  Status begin_object();
  // The next key and its colon; false consumes the "}".
  Result<bool> next_key(std::string_view& key, std::string& scratch);
  Status skip_value();
  // The next value as a tree.
  Result<Value> read_value();
  // The next value described for an invalid-type message, consuming it.
  Result<std::string> describe_value();
  // Only white space (space, tab, line feed, carriage return) may remain; else
  // "trailing characters".
  Status finish();

  size_t offset() const { return pos_; }

 private:
  void skip_ws();
  Error fail(size_t at, std::string_view what, ErrorKind kind = ErrorKind::other) const;
  // The value at the reader described as found where `expected` was wanted.
  Error wrong_type(std::string_view expected);
  // Reads the string at the reader (its opening quote); with no `scratch` it is only
  // checked, not kept.
  Result<std::string_view> scan_string(std::string* scratch);
  Result<bool> key(std::string_view* key, std::string* scratch);

  std::string_view text_;
  size_t pos_ = 0;
  int depth_ = 0;
  std::vector<uint8_t> stack_;  // open containers, for comma handling
};

// A whole text as one value, with nothing but white space after it.
Result<Value> parse(std::string_view text);

// Appends the text as a JSON string with NIP-01's escaping: ", \, \b \t \n \f \r,
// other bytes below 0x20 as \u00XX (lowercase hex); every other byte as it is.
void append_string(std::string& out, std::string_view text);
// For each byte: 0 when a JSON string holds it as it is, else the letter of its short
// escape ("\n" gives 'n'), or 'u' for the \u00XX form. For writers that stream.
inline constexpr std::array<char, 256> kStringEscape = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['"'] = '"';
  t['\\'] = '\\';
  t[0x08] = 'b';
  t[0x09] = 't';
  t[0x0A] = 'n';
  t[0x0C] = 'f';
  t[0x0D] = 'r';
  return t;
}();
void append_uint(std::string& out, uint64_t v);
void append_int(std::string& out, int64_t v);
// A value as compact JSON text (objects keep their member order).
void append_value(std::string& out, const Value& v);
std::string to_string(const Value& v);

}  // namespace kavro::json
