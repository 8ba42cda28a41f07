// The engine's own small JSON: a reader that keeps where each value ended,
// so the record readers above it can report "Error(msg, line: L, column: C)"
// at the spot they refused, and a writer with a compact and a 2-space pretty
// form. Records are read member by member from the tree (absent members take
// their defaults, unknown ones are skipped); the tree keeps members in file
// order, duplicates included, so a reader can refuse a repeated member.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace skarvel {

// Where reading stood: line from 1, column of the last byte read (0 before
// the first byte of a line).
struct JsonPos {
  uint32_t line = 1;
  uint32_t column = 0;
};

struct JsonError {
  std::string message;
  JsonPos pos;
  // `Error("...", line: L, column: C)` with the message quoted and escaped.
  std::string structural() const;
};

class JsonValue {
 public:
  enum class Kind : uint8_t { Null, Bool, UInt, NegInt, Float, String, Array, Object };
  struct Member;

  // Out of line: Member is still incomplete here.
  JsonValue();
  static JsonValue null();
  static JsonValue boolean(bool b);
  static JsonValue uint(uint64_t u);
  static JsonValue string(std::string s);
  static JsonValue array();
  static JsonValue object();

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool as_bool() const { return b_; }
  uint64_t as_uint() const { return u_; }
  int64_t as_negint() const { return i_; }
  double as_float() const { return f_; }
  const std::string& as_string() const { return s_; }
  const std::vector<JsonValue>& items() const { return items_; }
  const std::vector<Member>& members() const { return members_; }

  // Building (for the writer).
  JsonValue& push(JsonValue v);
  JsonValue& set(std::string key, JsonValue v);  // appends; keeps the order given

  // Where the reader stood just after this value, and (arrays, objects)
  // just before it began.
  JsonPos end() const { return end_; }
  JsonPos start() const { return start_; }

  // The value as an "invalid type"/"invalid value" message names it:
  // "null", "boolean `true`", "integer `7`", "integer `-1`",
  // "floating point `1.5`", "string \"x\"", "sequence", "map".
  std::string unexpected() const;
  // The position such a message reports: the end of a scalar, the start of
  // a sequence or map.
  JsonPos error_pos() const;

 private:
  friend class JsonParser;
  Kind kind_ = Kind::Null;
  bool b_ = false;
  uint64_t u_ = 0;
  int64_t i_ = 0;
  double f_ = 0;
  std::string s_;
  std::vector<JsonValue> items_;
  std::vector<Member> members_;
  JsonPos start_;
  JsonPos end_;
};

struct JsonValue::Member {
  std::string key;
  JsonPos key_end;  // just after the key's closing quote
  JsonValue value;
};

// One JSON value with only blanks, tabs, CRs and LFs around it. The text
// must already be valid UTF-8. Nesting deeper than 128 is refused.
// On failure returns none and fills `error`.
std::optional<JsonValue> parse_json(std::string_view text, JsonError& error);

// True iff `text` is valid UTF-8.
bool is_valid_utf8(std::string_view text);

// Reading records member by member, with the errors a record reader gives.
// Each refusal fills `error` and returns false / none.
//
// A record is an object (members by name in any order, unknown ones skipped,
// a repeated known one refused with "duplicate field `x`") or an array of
// its members by position in declaration order.
class JsonRecord {
 public:
  // `names`: the members in declaration order; `expecting`: "struct X",
  // used in "invalid type: map, expected struct X" and, for the array form,
  // "invalid length 2, expected struct X with 5 elements".
  static std::optional<JsonRecord> open(const JsonValue& v, std::vector<std::string_view> names,
                                        std::string_view expecting, JsonError& error);
  // The member's value, or null when absent (or beyond the array's end).
  const JsonValue* get(size_t i) const { return found_[i]; }
  bool is_array() const { return array_; }
  // The refusal of a required member that is absent: "missing field `x`",
  // or for the array form "invalid length i, expected ... with N elements".
  bool missing(size_t i, JsonError& error) const;
  // get(i), refusing its absence.
  const JsonValue* require(size_t i, JsonError& error) const {
    if (found_[i] == nullptr) missing(i, error);
    return found_[i];
  }

 private:
  const JsonValue* v_ = nullptr;
  std::vector<std::string_view> names_;
  std::string expecting_;
  std::vector<const JsonValue*> found_;
  bool array_ = false;
};

// "invalid type: {v.unexpected()}, expected {expected}" at v's error position.
bool json_invalid_type(const JsonValue& v, std::string_view expected, JsonError& error);
bool json_read_bool(const JsonValue& v, bool& out, JsonError& error);
bool json_read_string(const JsonValue& v, std::string& out, JsonError& error);
// An unsigned integer up to `max`; `type` names it in the errors ("u32",
// "u64", "usize"): "invalid value: integer `-1`, expected u32".
bool json_read_uint(const JsonValue& v, uint64_t max, std::string_view type, uint64_t& out, JsonError& error);
// A unit variant: a string, or an object whose one key is the name. Returns
// the index in `names`, or refuses with "unknown variant `x`, expected ..."
// ("`a`", "`a` or `b`", "one of `a`, `b`, `c`").
std::optional<size_t> json_read_variant(const JsonValue& v, const std::vector<std::string_view>& names,
                                        std::string_view enum_name, JsonError& error);
// "`a` or `b`" / "one of `a`, `b`, `c`".
std::string json_expected_one_of(const std::vector<std::string_view>& names);

// Appends `s` as a JSON string: `"` and `\` escaped, 8 9 10 12 13 as
// \b \t \n \f \r, other controls as \u00xx (lowercase), the rest raw.
void write_json_string(std::string& out, std::string_view s);
// No blanks at all: `["a","b"]`.
std::string write_json_compact(const JsonValue& v);
// Each member and element on its own line, two blanks per level, "[]" and
// "{}" for empty ones; no final newline.
std::string write_json_pretty(const JsonValue& v);

}  // namespace skarvel
