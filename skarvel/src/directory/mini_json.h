// The little JSON the directory reads and writes: the footer record and the
// managed-file list (an array of strings). Strict RFC 8259 syntax, errors
// with their line and column; a value tree small enough for these files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace skarvel::mini_json {

struct Error {
  std::string message;
  size_t line = 0;
  size_t column = 0;
  bool eof = false;  // the text ended early
  // `Error("...", line: 1, column: 2)`.
  std::string debug() const;
  // "... at line 1 column 2".
  std::string to_string() const;
};

struct Value {
  enum class Type : uint8_t { Null, Bool, Number, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  std::string text;  // a string's content, a number's digits
  std::vector<Value> items;      // an array's items, an object's member values
  std::vector<std::string> keys;  // an object's member names, in order, duplicates kept
  size_t line = 0;  // where the value ends
  size_t column = 0;

  // The value as a type error names it: `string "x"`, "integer `3`", "map".
  std::string unexpected() const;
  // A non-negative integer that fits 32 bits.
  std::optional<uint32_t> as_u32() const;
};

// One value and nothing after it but blanks. Nesting deeper than 128 levels
// is refused.
std::variant<Value, Error> parse(std::string_view text);

// "invalid type: string \"x\", expected a sequence" at the value.
Error invalid_type(const Value& v, std::string_view expected);
// The u32 in `v`, or the error that names what it is instead.
std::variant<uint32_t, Error> read_u32(const Value& v);

// `text` as a JSON string: quotes, \" \\ \b \f \n \r \t, other controls as
// lowercase \u00xx, everything else as is.
void append_string(std::string& out, std::string_view text);

}  // namespace skarvel::mini_json
