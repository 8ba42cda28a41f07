/*
 * Checks a small JSON reader and string writer. parse() gives either a Value or an Error with
 * message, line, column and an eof flag, and append_string() quotes a string for output; the cases
 * pin exact positions and texts.
 */
#include "skarvel/src/directory/mini_json.h"

#include <gtest/gtest.h>

#include <string>

namespace skarvel::mini_json {
namespace {

TEST(MiniJson, RefusesWhatIsNotOneJsonValueAndSaysWhere) {
  struct Case {
    std::string text;
    std::string message;
    size_t line, column;
    bool eof;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value", 1, 0, true},
      {"  \n ", "EOF while parsing a value", 2, 1, true},
      {"[1] 2", "trailing characters", 1, 5, false},
      {"[1,", "EOF while parsing a value", 1, 3, true},
      {"{\"a\" 1}", "expected `:`", 1, 6, false},
      {"{1:2}", "key must be a string", 1, 2, false},
      {"[01]", "invalid number", 1, 2, false},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string", 2, 0, false},
      {"\"\\q\"", "invalid escape", 1, 3, false},
      {"\"\\udc00\"", "lone leading surrogate in hex escape", 1, 7, false},
      {"\"\xff\"", "invalid unicode code point", 1, 2, false},
      {"\"\xc3", "EOF while parsing a string", 1, 2, true},
      {std::string(200, '['), "recursion limit exceeded", 1, 128, false},
  };
  for (const Case& c : cases) {
    const auto r = parse(c.text);
    ASSERT_TRUE(std::holds_alternative<Error>(r)) << c.text;
    const Error& e = std::get<Error>(r);
    EXPECT_EQ(e.message, c.message) << c.text;
    EXPECT_EQ(e.line, c.line) << c.text;
    EXPECT_EQ(e.column, c.column) << c.text;
    EXPECT_EQ(e.eof, c.eof) << c.text;
  }
}

TEST(MiniJson, ReadsEscapesSurrogatePairsAndKeepsMembersInOrder) {
  const auto r = parse(R"( {"b": ["\u00e9\ud83d\ude00\n", true, null, -1.5e3], "a": {}, "b": 7} )");
  ASSERT_TRUE(std::holds_alternative<Value>(r)) << std::get<Error>(r).to_string();
  const Value& v = std::get<Value>(r);
  // keys and items run in parallel and repeats are kept, so items[2] belongs to the second "b" and
  // a caller can still notice the duplicate.
  ASSERT_EQ(v.keys, (std::vector<std::string>{"b", "a", "b"}));
  const Value& list = v.items[0];
  EXPECT_EQ(list.items[0].text, "\xC3\xA9\xF0\x9F\x98\x80\n");
  EXPECT_EQ(list.items[3].unexpected(), "floating point `-1.5e3`");
  EXPECT_EQ(v.items[2].as_u32(), 7u);
  Value big;
  big.type = Value::Type::Number;
  // This is 2^32, one past the largest 32-bit value.
  big.text = "4294967296";
  EXPECT_EQ(big.as_u32(), std::nullopt);
}

TEST(MiniJson, WritesStringsWithTheShortEscapesAndLowercaseHex) {
  std::string out;
  append_string(out, std::string("q\"\\\b\f\n\r\t\x01\x1f\xC3\xA9", 12));
  EXPECT_EQ(out, "\"q\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\xC3\xA9\"");
}

}  // namespace
}  // namespace skarvel::mini_json
