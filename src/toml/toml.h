// TOML 1.0 reading and writing. Our own reader because the config takes integers
// up to 2^64-1, which readers holding signed 64-bit integers refuse; every key and
// value keeps its source position so that errors can point at the fault.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kavro::toml {

// 1-based line and column (columns count characters, not bytes), and the byte offset.
struct Position {
  uint32_t line = 0;
  uint32_t column = 0;
  size_t offset = 0;
};

enum class Kind { String, Integer, Float, Boolean, OffsetDateTime, LocalDateTime, LocalDate, LocalTime, Array, Table };

// "string", "integer", "float", "boolean", "datetime", "array", "table"
// (all four date-time kinds are "datetime").
const char* kind_name(Kind kind);

// A TOML integer as read: sign and magnitude, so that 0 ..= 2^64-1 and the negative
// TOML range both fit. Values whose magnitude exceeds 2^64-1 are refused by the reader.
struct Integer {
  bool negative = false;
  uint64_t magnitude = 0;
};

class Value;
struct Entry;
// Keys in ascending byte order, as every table is handed over.
using Table = std::map<std::string, Entry, std::less<>>;
using Array = std::vector<Value>;

class Value {
 public:
  Value();  // an empty table
  static Value string(std::string s, Position at = {});
  static Value integer(Integer i, Position at = {});
  static Value integer_from(uint64_t v) { return integer(Integer{false, v}); }
  static Value floating(double d, Position at = {});
  static Value boolean(bool b, Position at = {});
  // A date-time kind, kept as its source text (normalised only as written).
  static Value datetime(Kind kind, std::string text, Position at = {});
  static Value array(Array items, Position at = {});
  static Value table(Table entries, Position at = {});

  Kind kind() const { return kind_; }
  Position position() const { return pos_; }

  const std::string& as_string() const;     // String and date-time kinds (their text)
  Integer as_integer() const;
  double as_float() const;
  bool as_bool() const;
  const Array& as_array() const;
  Array& as_array();
  const Table& as_table() const;
  Table& as_table();

  // The value as a short text for messages: a string in double quotes, numbers and
  // booleans as TOML writes them; arrays and tables have none (empty).
  std::string scalar_text() const;

 private:
  // A value of that kind with nothing in it yet (no table allocated for scalars).
  Value(Kind kind, Position at) : kind_(kind), pos_(at) {}

  Kind kind_ = Kind::Table;
  Position pos_;
  std::string str_;
  Integer int_{};
  double float_ = 0;
  bool bool_ = false;
  std::shared_ptr<Array> array_;
  std::shared_ptr<Table> table_;
};

struct Entry {
  Position key_position;  // where the key (its last part, for a dotted key) stands
  Value value;
};

// A parse fault: a message and where it is.
struct ParseError {
  std::string message;
  Position at;
};

// Parses a whole document. A key defined twice, a table redefined, and every syntax
// fault of TOML 1.0 are refused. Integers beyond 2^64-1 in magnitude are refused.
// On failure, the Error's message is `format_error(text, fault)`.
Result<Table> parse(std::string_view text);

// The reader's message with its place:
//   TOML parse error at line {line}, column {column}
//     |
//   3 | bind = 5
//     |        ^
//   {message}
// (no final newline).
std::string format_error(std::string_view text, const ParseError& fault);

// Writes a document: in every table its plain keys (everything but tables and
// arrays of tables) first, in key order, then its sub-tables as [a.b] sections in key
// order, each after its parent; arrays of tables as [[a.b]]; inline form never used for
// tables that can be sections. Strings in basic quotes with escapes; keys bare when
// they are made of A-Za-z0-9_- and quoted otherwise; floats with a decimal point
// (1.0, 0.5, inf, -inf, nan); integers in decimal (a negative one with "-").
std::string write(const Table& document);

}  // namespace kavro::toml
