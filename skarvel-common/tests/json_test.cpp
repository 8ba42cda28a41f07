/*
 * Pins the JSON reader's verdicts and error positions, the value tree it builds, and the two
 * writers' output. parse_json returns an empty result on failure and fills in the JsonError passed
 * to it, so the tests look at the error only then. Objects are lists of members in input order,
 * which is why they are checked by index.
 */
#include "skarvel-common/json.h"

#include <gtest/gtest.h>

#include <string>

namespace skarvel {
namespace {

// Folds both outcomes into one string, so that accepted and refused texts can share a table.
std::string parse_error(std::string_view text) {
  JsonError e;
  auto v = parse_json(text, e);
  if (v) return "ok";
  return e.structural();
}

TEST(JsonReader, RefusesBadTextWithWhereItStopped) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {"", R"(Error("EOF while parsing a value", line: 1, column: 0))"},
      {"  \n\t ", R"(Error("EOF while parsing a value", line: 2, column: 2))"},
      {"{} {}", R"(Error("trailing characters", line: 1, column: 4))"},
      {"{\"a\" 1}", R"(Error("expected `:`", line: 1, column: 6))"},
      {"{\"a\":1 \"b\"}", R"(Error("expected `,` or `}`", line: 1, column: 8))"},
      {"[1 2]", R"(Error("expected `,` or `]`", line: 1, column: 4))"},
      {"[1,]", R"(Error("trailing comma", line: 1, column: 4))"},
      {"{1:2}", R"(Error("key must be a string", line: 1, column: 2))"},
      {"\"ab", R"(Error("EOF while parsing a string", line: 1, column: 3))"},
      {"\"a\x01\"", R"(Error("control character (\\u0000-\\u001F) found while parsing a string", line: 1, column: 3))"},
      {"\"\\x\"", R"(Error("invalid escape", line: 1, column: 3))"},
      {"\"\\udc00\"", R"(Error("lone leading surrogate in hex escape", line: 1, column: 7))"},
      {"nul", R"(Error("EOF while parsing a value", line: 1, column: 3))"},
      {"nulx", R"(Error("expected ident", line: 1, column: 4))"},
      {"01", R"(Error("invalid number", line: 1, column: 2))"},
      {"1.", R"(Error("EOF while parsing a value", line: 1, column: 2))"},
      {"-", R"(Error("EOF while parsing a value", line: 1, column: 1))"},
      {"1e999", R"(Error("number out of range", line: 1, column: 5))"},
      {"[", R"(Error("EOF while parsing a list", line: 1, column: 1))"},
      {"{", R"(Error("EOF while parsing an object", line: 1, column: 1))"},
      {"x", R"(Error("expected value", line: 1, column: 1))"},
      {" [1, {\"a\": [null, true, false, -3, 2.5, \"\\u00e9\\ud83d\\ude00\"]}] \r\n", "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

TEST(JsonReader, NestingDeeperThan128IsRefused) {
  // The limit is inclusive: 128 open brackets pass and the 129th is refused, with the column
  // showing the 128 read before it.
  EXPECT_EQ(parse_error(std::string(128, '[') + std::string(128, ']')), "ok");
  EXPECT_EQ(parse_error(std::string(129, '[') + std::string(129, ']')),
            R"(Error("recursion limit exceeded", line: 1, column: 128))");
}

TEST(JsonReader, KeepsNumberClassesMembersInOrderAndDuplicates) {
  JsonError e;
  // The integers sit on the edges: the largest uint64 stays UInt, the smallest int64 stays NegInt,
  // and one above the uint64 limit no longer fits. The key "b" comes twice, and both members are
  // kept, so code looking up a key has to settle which one counts.
  auto v = parse_json(R"({"b": 18446744073709551615, "a": -9223372036854775808, "b": 1.5e0, "c": 18446744073709551616})", e);
  ASSERT_TRUE(v) << e.structural();
  const auto& m = v->members();
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0].key, "b");
  EXPECT_EQ(m[0].value.kind(), JsonValue::Kind::UInt);
  EXPECT_EQ(m[0].value.as_uint(), UINT64_MAX);
  EXPECT_EQ(m[1].value.kind(), JsonValue::Kind::NegInt);
  EXPECT_EQ(m[1].value.as_negint(), INT64_MIN);
  EXPECT_EQ(m[2].key, "b");
  EXPECT_EQ(m[2].value.unexpected(), "floating point `1.5`");
  // Past u64 an integer reads as a float.
  EXPECT_EQ(m[3].value.kind(), JsonValue::Kind::Float);
  // key_end marks the closing quote of the key: in {"b" it is the fourth character.
  EXPECT_EQ(m[0].key_end.column, 4u);
}

TEST(JsonReader, UnexpectedNamesEachKindAsErrorsShowIt) {
  JsonError e;
  // The whole float keeps its ".0" in the message, which tells 2.0 apart from an integer, and the
  // quote inside the string comes out escaped.
  auto v = parse_json(R"([null, true, 7, -1, 2.0, "q\"", [], {}])", e);
  ASSERT_TRUE(v);
  std::vector<std::string> got;
  for (const auto& item : v->items()) got.push_back(item.unexpected());
  EXPECT_EQ(got, (std::vector<std::string>{"null", "boolean `true`", "integer `7`", "integer `-1`",
                                           "floating point `2.0`", "string \"q\\\"\"", "sequence", "map"}));
}

TEST(JsonReader, Utf8CheckRefusesOverlongsSurrogatesAndTruncation) {
  EXPECT_TRUE(is_valid_utf8("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"));
  // In order: an overlong NUL, the surrogate U+D800, a three-byte sequence cut after two, a value
  // above U+10FFFF, a continuation byte on its own, and a byte that UTF-8 never uses. A failure
  // prints the size, since the bytes themselves are not printable text.
  for (std::string_view bad : {"\xc0\x80", "\xed\xa0\x80", "\xe2\x82", "\xf4\x90\x80\x80", "\x80", "\xff"})
    EXPECT_FALSE(is_valid_utf8(bad)) << bad.size();
}

TEST(JsonWriter, PrettyAndCompactForms) {
  JsonValue inner = JsonValue::object();
  // Members are written in the order they were set. The empty array and object are there because
  // the pretty form must keep them as [] and {} on one line.
  inner.set("x", JsonValue::uint(1)).set("e", JsonValue::array()).set("o", JsonValue::object());
  JsonValue v = JsonValue::object();
  v.set("a", JsonValue::array().push(JsonValue::boolean(true)).push(JsonValue::null())).set("b", std::move(inner));
  EXPECT_EQ(write_json_pretty(v),
            "{\n  \"a\": [\n    true,\n    null\n  ],\n  \"b\": {\n    \"x\": 1,\n    \"e\": [],\n    \"o\": {}\n  }\n}");
  EXPECT_EQ(write_json_compact(v), R"({"a":[true,null],"b":{"x":1,"e":[],"o":{}}})");
  EXPECT_EQ(write_json_compact(JsonValue::array().push(JsonValue::string("a")).push(JsonValue::string("b"))),
            R"(["a","b"])");
}

TEST(JsonWriter, StringsEscapeQuotesBackslashesAndControlsOnly) {
  std::string out;
  write_json_string(out, std::string("\"\\\b\t\n\f\r\x01\x1f\x7f/\xc3\xa9", 13));
  EXPECT_EQ(out, "\"\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\x7f/\xc3\xa9\"");
  // What it writes reads back unchanged.
  JsonError e;
  auto v = parse_json(out, e);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->as_string(), std::string("\"\\\b\t\n\f\r\x01\x1f\x7f/\xc3\xa9", 13));
}

}  // namespace
}  // namespace skarvel
