/*
 * Pins down the behaviour of a JSON library that has a tree parser, a writer and a pull reader,
 * down to the exact bytes written and the exact error text with line and column. Most tests walk a
 * table of cases, feeding a text to parse and comparing the tree's compact form, number class or
 * error message with the expected one. The writer is checked both directly and by parsing its
 * output again. Reader tests drive the calls in the order the reader needs: open a container, ask
 * for the next key or element, consume its value, and finish at the end. The tests share no state,
 * so each can run alone.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.h"

namespace kavro::json {
namespace {

// Returns the error message, or the tree in parentheses if the text was accepted. A text that
// should have been refused thus fails the comparison and shows what it was taken for, and error()
// is not called on a success.
std::string parse_error(std::string_view text) {
  auto v = parse(text);
  if (v) return "(parsed: " + to_string(*v) + ")";
  return v.error().message();
}

// ---- valid texts ----

TEST(JsonParse, ValidTextsGiveTheirTree) {
  struct Case {
    std::string text, compact;
  };
  const Case cases[] = {
      {"null", "null"},
      {" \t\r\ntrue\n", "true"},
      {"false", "false"},
      {"0", "0"},
      {"-0", "-0"},
      {"123", "123"},
      {"-5", "-5"},
      {"1.5", "1.5"},
      {"1e2", "100.0"},
      {"1E-2", "0.01"},
      {"-2.5e+3", "-2500.0"},
      {R"("")", R"("")"},
      {R"("a\"b\\c\/d")", R"("a\"b\\c/d")"},
      {R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
      {R"("\u00e9\u00C9")", "\"\xC3\xA9\xC3\x89\""},
      {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
      {R"("\u0000")", R"("\u0000")"},
      {"\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\"", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\""},
      {"\"\x7F\"", "\"\x7F\""},
      {"[]", "[]"},
      {"[ 1 , [ 2 , [ ] ] ]", "[1,[2,[]]]"},
      {"{}", "{}"},
      {R"({ "b" : 1 , "a" : [true, null, {}] })", R"({"b":1,"a":[true,null,{}]})"},
      {R"({"a\nb":"x"})", R"({"a\nb":"x"})"},
      // Long enough for the word-at-a-time scan to run over escapes and UTF-8.
      {"\"abcdefghijklmnop\\\"qrstuvwxyz\xC3\xA9" "0123456789\"", "\"abcdefghijklmnop\\\"qrstuvwxyz\xC3\xA9" "0123456789\""},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    // The streamed message is evaluated only when the assertion fails, so v.error() is not touched
    // on success. ASSERT rather than EXPECT, because the next line dereferences v.
    ASSERT_TRUE(v) << c.text << ": " << v.error().message();
    EXPECT_EQ(to_string(*v), c.compact) << c.text;
  }
}

// An object is a list of members in text order, not a map: the second "a" neither replaces the
// first nor is refused. Code that looks up a key must decide itself which one counts.
TEST(JsonParse, DuplicateKeysAreKeptInOrder) {
  auto v = parse(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(v);
  const auto& members = v->as_object();
  // Fatal on a mismatch, since the lines below index up to members[2].
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].key, "a");
  EXPECT_EQ(members[0].value.as_number().u, 1u);
  EXPECT_EQ(members[1].key, "b");
  EXPECT_EQ(members[2].key, "a");
  EXPECT_EQ(members[2].value.as_number().u, 3u);
}

// ---- invalid texts ----

TEST(JsonParse, InvalidTextsAreRefusedWithPositionAndMalformedUnicodeByItsKind) {
  struct Case {
    std::string text, error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {"   ", "EOF while parsing a value at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"[,1]", "expected value at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1", "EOF while parsing a list at line 1 column 3"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 7"},
      {R"({"a")", "EOF while parsing an object at line 1 column 5"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[1]\n x", "trailing characters at line 2 column 2"},
      // Numbers.
      {"01", "invalid number: leading zero at line 1 column 2"},
      {"-01", "invalid number: leading zero at line 1 column 3"},
      {"1.", "EOF while parsing a value at line 1 column 3"},
      {"[1.]", "invalid number at line 1 column 4"},
      {".5", "expected value at line 1 column 1"},
      {"-", "EOF while parsing a value at line 1 column 2"},
      {"1e", "EOF while parsing a value at line 1 column 3"},
      {"1e+", "EOF while parsing a value at line 1 column 4"},
      {"[1e]", "invalid number at line 1 column 4"},
      {"+1", "expected value at line 1 column 1"},
      {"NaN", "expected value at line 1 column 1"},
      {"Infinity", "expected value at line 1 column 1"},
      {"-Infinity", "invalid number at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 1"},
      {"[-1e400]", "number out of range at line 1 column 2"},
      // Literals and comments.
      {"tru", "EOF while parsing a value at line 1 column 4"},
      {"trux", "expected value at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 4"},
      {"True", "expected value at line 1 column 1"},
      {"// c\n1", "expected value at line 1 column 1"},
      {"/* c */ 1", "expected value at line 1 column 1"},
      // Strings.
      {R"("abc)", "EOF while parsing a string at line 1 column 5"},
      {R"("abc\)", "EOF while parsing a string at line 1 column 6"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"abcdefghijk\x1F\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 13"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\U0041")", "invalid escape at line 1 column 3"},
      {R"("\u12G4")", "invalid escape at line 1 column 6"},
      {R"("\u12)", "EOF while parsing a string at line 1 column 6"},
      // Surrogates: alone, in the wrong order, or paired with something else.
      {R"("\ud800")", "lone surrogate in string at line 1 column 2"},
      {R"("\udc00")", "lone surrogate in string at line 1 column 2"},
      {R"("\udc00\ud800")", "lone surrogate in string at line 1 column 2"},
      {R"("ab\ud800\u0041")", "lone surrogate in string at line 1 column 4"},
      {R"("\ud800\ud800")", "lone surrogate in string at line 1 column 2"},
      {R"("\ud800\n")", "lone surrogate in string at line 1 column 2"},
      {R"("\ud800x")", "lone surrogate in string at line 1 column 2"},
      {R"("\ud800)", "EOF while parsing a string at line 1 column 8"},
      // Raw bytes that are not UTF-8.
      {"\"\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 2"},          // overlong '/'
      {"\"\xC1\xBF\"", "invalid unicode code point at line 1 column 2"},          // overlong
      {"\"\xE0\x80\xAF\"", "invalid unicode code point at line 1 column 2"},      // overlong
      {"\"\xF0\x80\x80\xAF\"", "invalid unicode code point at line 1 column 2"},  // overlong
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},      // U+D800
      {"\"\xED\xBF\xBF\"", "invalid unicode code point at line 1 column 2"},      // U+DFFF
      {"\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 2"},  // U+110000
      {"\"\xF5\x80\x80\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xC3\"", "invalid unicode code point at line 1 column 2"},  // cut short
      {"\"\xE2\x82\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xC3", "invalid unicode code point at line 1 column 2"},
      {"\"abcdefghijklmnop\xC0\xAF\"", "invalid unicode code point at line 1 column 18"},
      // Keys are strings like any other.
      {"{\"\xC0\xAF\":1}", "invalid unicode code point at line 1 column 3"},
      {R"({"\udc00":1})", "lone surrogate in string at line 1 column 3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_error(c.text), c.error) << c.text;
    // Callers tell the strings that are no Unicode from the rest by the kind alone.
    const bool no_unicode = c.error.starts_with("lone surrogate") || c.error.starts_with("invalid unicode");
    // Parsed a second time because parse_error gives back only the message, and the kind has to be
    // checked as well.
    auto v = parse(c.text);
    ASSERT_FALSE(v) << c.text;
    // The expected kind is derived from the expected message, so a new row needs no extra field. A
    // new message for bad Unicode would need its prefix added to no_unicode above.
    EXPECT_EQ(v.error().kind(), no_unicode ? ErrorKind::malformed_unicode : ErrorKind::other) << c.text;
  }
}

// Repeats open, then inner, then close, so depth 2 with brackets around 1 gives [[1]]. The close
// text is repeated as it stands, so one that ends several containers must list them innermost
// first, as `]}` does for `{"a":[`.
std::string nested(int depth, std::string_view open, std::string_view inner, std::string_view close) {
  std::string s;
  for (int k = 0; k < depth; ++k) s += open;
  s += inner;
  for (int k = 0; k < depth; ++k) s += close;
  return s;
}

// Arrays and objects count towards one shared depth. 128 open containers are accepted, and the
// 129th is refused at its own opening bracket, hence column 129.
TEST(JsonParse, NestingDeeperThan128IsRefused) {
  EXPECT_TRUE(parse(nested(128, "[", "1", "]")));
  EXPECT_EQ(parse_error(nested(129, "[", "1", "]")), "recursion limit exceeded at line 1 column 129");
  // Each of the 64 rounds opens an object and an array, which makes exactly 128 levels.
  EXPECT_TRUE(parse(nested(64, R"({"a":[)", "1", "]}")));
  // The inner array is level 129. Each opening piece is 6 characters long, so 64 of them fill
  // columns 1 to 384 and the refused bracket stands at 385.
  EXPECT_EQ(parse_error(nested(64, R"({"a":[)", "[1]", "]}")),
            "recursion limit exceeded at line 1 column 385");

  // The limit holds for skipped values too, and the depth comes back after each close.
  const std::string deep = nested(129, "[", "", "]");
  Reader skipping(deep);
  EXPECT_EQ(skipping.skip_value().error().message(), "recursion limit exceeded at line 1 column 129");
  // The outer bracket adds a level, so the first inner run already reaches 129.
  std::string wide = "[" + nested(128, "[", "", "]") + "," + nested(128, "[", "", "]") + "]";
  EXPECT_EQ(parse_error(wide), "recursion limit exceeded at line 1 column 129");
  // One outer level plus 127 inner ones is exactly 128, reached twice side by side. There are 255
  // opening brackets in all, so this passes only if closing a container gives its level back.
  wide = "[" + nested(127, "[", "", "]") + "," + nested(127, "[", "", "]") + "]";
  EXPECT_TRUE(parse(wide));
}

// ---- numbers ----

TEST(JsonNumber, ClassesAtTheBoundaries) {
  using K = Number::Kind;
  // u is compared only for Uint and i only for Int; the zeros elsewhere are filler. d is compared
  // for every row, because integers carry their value as a double too.
  struct Case {
    std::string text;
    K kind;
    uint64_t u;
    int64_t i;
    double d;
  };
  // A whole number is Uint up to 2^64 - 1, or Int if it has a minus sign and is not below -2^63.
  // One step past either end it becomes Float instead of wrapping or failing. A fraction or an
  // exponent makes it Float whatever its value, so 1.0 and 1e2 are not integers. A bare -0 is an
  // Int with value 0.
  const Case cases[] = {
      {"0", K::Uint, 0, 0, 0},
      {"-0", K::Int, 0, 0, 0},
      {"18446744073709551615", K::Uint, std::numeric_limits<uint64_t>::max(), 0, 18446744073709551615.0},
      {"18446744073709551616", K::Float, 0, 0, 18446744073709551616.0},
      {"9223372036854775808", K::Uint, uint64_t{1} << 63, 0, 9223372036854775808.0},
      {"-1", K::Int, 0, -1, -1},
      {"-9223372036854775808", K::Int, 0, std::numeric_limits<int64_t>::min(), -9223372036854775808.0},
      {"-9223372036854775809", K::Float, 0, 0, -9223372036854775809.0},
      {"-18446744073709551616", K::Float, 0, 0, -18446744073709551616.0},
      {"1.0", K::Float, 0, 0, 1.0},
      {"1e2", K::Float, 0, 0, 100.0},
      {"0e0", K::Float, 0, 0, 0.0},
      {"-0.0", K::Float, 0, 0, -0.0},
      {"0.1", K::Float, 0, 0, 0.1},
      {"1.7976931348623157e308", K::Float, 0, 0, 1.7976931348623157e308},
      {"5e-324", K::Float, 0, 0, 5e-324},
      {"1e-400", K::Float, 0, 0, 0.0},           // too small: zero
      {"0.0000001e-400", K::Float, 0, 0, 0.0},
      {"123456789012345678901234567890", K::Float, 0, 0, 123456789012345678901234567890.0},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().message();
    ASSERT_EQ(v->type(), Type::Number) << c.text;
    const Number& n = v->as_number();
    EXPECT_EQ(n.kind, c.kind) << c.text;
    if (c.kind == K::Uint) {
      EXPECT_EQ(n.u, c.u) << c.text;
    }
    if (c.kind == K::Int) {
      EXPECT_EQ(n.i, c.i) << c.text;
    }
    // Exact comparison, so parsing must give the nearest double. It cannot tell -0.0 from 0.0,
    // which compare equal; the sign is therefore tested separately below the loop.
    EXPECT_EQ(n.d, c.d) << c.text;
  }
  // A negative zero keeps its sign as a float.
  EXPECT_TRUE(std::signbit(parse("-0.0")->as_number().d));
  // Too small a magnitude becomes a zero that still has its sign, whereas too large a one, such as
  // 1e400, is an error.
  EXPECT_TRUE(std::signbit(parse("-1e-400")->as_number().d));
}

// ---- writing ----

TEST(JsonWrite, AppendStringEscapesExactly) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"/", R"("/")"},
      {std::string("\x00", 1), R"("\u0000")"},
      {"\x01", R"("\u0001")"},
      {"\x07", R"("\u0007")"},
      {"\x08", R"("\b")"},
      {"\x09", R"("\t")"},
      {"\x0A", R"("\n")"},
      {"\x0B", R"("\u000b")"},
      {"\x0C", R"("\f")"},
      {"\x0D", R"("\r")"},
      {"\x0E", R"("\u000e")"},
      {"\x1F", R"("\u001f")"},
      {"\x20", R"(" ")"},
      {"\x7F", "\"\x7F\""},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      {"\xFF\xC0", "\"\xFF\xC0\""},  // bytes as they are, valid or not
      {"<script>&", R"("<script>&")"},
      {"a\"b\\c\nd", R"("a\"b\\c\nd")"},
      {"0123456789abcdef\"0123456789\n", R"("0123456789abcdef\"0123456789\n")"},
  };
  for (const auto& c : cases) {
    std::string out = "x";  // appends, keeping what was there
    append_string(out, c.in);
    EXPECT_EQ(out, "x" + c.out) << c.in;
  }
}

TEST(JsonWrite, AppendStringEscapesAtEveryOffset) {
  // The word-at-a-time scan must find a byte to escape wherever it sits.
  for (size_t len = 1; len <= 24; ++len) {
    for (size_t at = 0; at < len; ++at) {
      for (char special : {'"', '\\', '\n', '\x01'}) {
        std::string in(len, 'a');
        in[at] = special;
        std::string out;
        append_string(out, in);
        auto back = parse(out);
        ASSERT_TRUE(back) << out;
        EXPECT_EQ(back->as_string(), in);
        // Two quotes are added, and the special byte grows from 1 to 2 bytes, or to 6 for \x01.
        // With len 3 and a newline that is 3 + 2 + 1 = 6. The size check also catches a byte
        // escaped needlessly, which parsing back would hide.
        EXPECT_EQ(out.size(), len + 2 + (special == '\x01' ? 5 : 1)) << out;
      }
    }
  }
}

// Both limits break common shortcuts. 2^64 - 1 would round up to 2^64 if it went through a double,
// and -2^63 has no positive counterpart in int64_t, so it cannot simply be negated before its
// digits are written.
TEST(JsonWrite, IntegersAreExact) {
  std::string out;
  append_uint(out, std::numeric_limits<uint64_t>::max());
  out += ' ';
  append_int(out, std::numeric_limits<int64_t>::min());
  out += ' ';
  append_uint(out, 0);
  EXPECT_EQ(out, "18446744073709551615 -9223372036854775808 0");
}

TEST(JsonWrite, RoundTripKeepsValuesAndClasses) {
  const std::string texts[] = {
      R"({"id":"ab","kind":1,"tags":[["e","x"],["p","y",""]],"content":"hi\n\"there\"","n":-0})",
      "[0.1,1e300,5e-324,-1.5e-7,1.7976931348623157e308,2.5,100.0,1e22]",
      "[18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809]",
      "\"\\u0001\\u001f\\u007f\xC3\xA9\\ud83d\\ude00\"",
      R"([[],{},[{}],{"":null}])",
  };
  for (const auto& text : texts) {
    auto first = parse(text);
    ASSERT_TRUE(first) << text;
    const std::string once = to_string(*first);
    auto second = parse(once);
    ASSERT_TRUE(second) << once;
    EXPECT_EQ(to_string(*second), once);
    // Same classes and values after the trip.
    std::vector<Value> a = first->type() == Type::Array ? first->as_array() : std::vector<Value>{};
    // Only top-level arrays are compared element by element. For the other texts both vectors are
    // empty and the loop does nothing, leaving the string comparison above as their check.
    std::vector<Value> b = second->type() == Type::Array ? second->as_array() : std::vector<Value>{};
    ASSERT_EQ(a.size(), b.size());
    for (size_t k = 0; k < a.size(); ++k) {
      // Elements that are not numbers are passed over, since as_number is meant for numbers only.
      if (a[k].type() != Type::Number) continue;
      // This is why the writer keeps the fraction on floats: 100.0 written as 100 would come back
      // as Uint.
      EXPECT_EQ(a[k].as_number().kind, b[k].as_number().kind) << once;
      // Exact equality, so the writer must print enough digits to restore the same double, down to
      // 5e-324.
      EXPECT_EQ(a[k].as_number().d, b[k].as_number().d) << once;
    }
  }
}

TEST(JsonWrite, BuiltValuesWriteCompactly) {
  std::vector<Member> members;
  members.push_back({"z", Value::uint(1)});
  // A default-constructed Value is null.
  members.push_back({"a", Value::array({Value(), Value::boolean(false), Value::string("q\"")})});
  members.push_back({"z", Value::object({})});
  // Built by hand because parse refuses numbers that overflow. JSON has no spelling for infinity,
  // so the writer puts null, and the value does not survive a round trip.
  Number inf;
  inf.kind = Number::Kind::Float;
  inf.d = std::numeric_limits<double>::infinity();
  members.push_back({"inf", Value::number(inf)});
  EXPECT_EQ(to_string(Value::object(std::move(members))),
            R"({"z":1,"a":[null,false,"q\""],"z":{},"inf":null})");
}

// ---- descriptions ----

TEST(JsonDescribe, ValuesAreNamedForTypeErrors) {
  struct Case {
    std::string text, description;
  };
  // Numbers appear in the writer's form, so 1e2 is shown as 100.0. Strings differ from the
  // writer's form: quotes and backslashes are escaped, but a newline stays raw.
  const Case cases[] = {
      {"null", "unit value"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"5", "integer `5`"},
      {"-5", "integer `-5`"},
      {"-0", "integer `-0`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"1.5", "floating point `1.5`"},
      {"1e2", "floating point `100.0`"},
      {"-0.25", "floating point `-0.25`"},
      {R"("x")", R"(string "x")"},
      {R"("a\"b\\c\n")", "string \"a\\\"b\\\\c\n\""},
      {"[1,2]", "sequence"},
      {R"({"a":1})", "map"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(describe(*v), c.description) << c.text;
    // The reader must word its description just as describe does for the tree, so that type errors
    // read the same whichever way a text is consumed.
    Reader reader(c.text);
    auto d = reader.describe_value();
    ASSERT_TRUE(d) << c.text;
    EXPECT_EQ(*d, c.description) << c.text;
    EXPECT_TRUE(reader.finish()) << c.text;  // the whole value was consumed
  }
  // Type errors carry no line or column, unlike syntax errors.
  EXPECT_EQ(invalid_type(*parse("1.5"), "u64").message(), "invalid type: floating point `1.5`, expected u64");
  EXPECT_EQ(invalid_type(*parse("[]"), "a string").message(), "invalid type: sequence, expected a string");
}

TEST(JsonReader, WrongKindGivesTypeError) {
  std::string scratch;
  EXPECT_EQ(Reader("5").read_string(scratch).error().message(),
            "invalid type: integer `5`, expected a string");
  EXPECT_EQ(Reader(R"("5")").read_number().error().message(),
            R"(invalid type: string "5", expected a number)");
  EXPECT_EQ(Reader("null").begin_array().error().message(), "invalid type: unit value, expected a sequence");
  EXPECT_EQ(Reader("[]").begin_object().error().message(), "invalid type: sequence, expected a map");
  EXPECT_EQ(Reader("{}").read_bool().error().message(), "invalid type: map, expected a boolean");
  // A malformed value reports its syntax error, not a type error.
  EXPECT_EQ(Reader("[1,").read_string(scratch).error().message(), "EOF while parsing a value at line 1 column 4");
}

// ---- pull reader ----

TEST(JsonReader, StringsPointIntoTheTextUnlessEscaped) {
  const std::string text = R"(["plain","with\tescape"])";
  // The reader works on the caller's text and hands out views into it, so the text must outlive
  // both the reader and those views.
  Reader reader(text);
  std::string scratch;
  ASSERT_TRUE(reader.begin_array());
  // The star matters: next_element gives either an error or a bool, and without the star the check
  // would also pass at the end of the array.
  ASSERT_TRUE(*reader.next_element());
  auto plain = reader.read_string(scratch);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "plain");
  // Offset 2 steps over the bracket and the opening quote, which proves that nothing was copied.
  EXPECT_EQ(plain->data(), text.data() + 2);
  ASSERT_TRUE(*reader.next_element());
  auto escaped = reader.read_string(scratch);
  ASSERT_TRUE(escaped);
  EXPECT_EQ(*escaped, "with\tescape");
  // Decoding shortens the text, so the result cannot be a view of the source and is built in
  // scratch. The view is good only until scratch is changed.
  EXPECT_EQ(escaped->data(), scratch.data());
  // The call that answers false also consumes the closing bracket, which is why finish succeeds
  // right after it.
  EXPECT_FALSE(*reader.next_element());
  EXPECT_TRUE(reader.finish());
}

TEST(JsonReader, ReadsAnEventShapedObject) {
  const std::string text =
      R"( {"kind":1,"tags":[["e","a\u0062"],[]],"content":"hi","extra":{"deep":[1,{"x":null}]},"created_at":-3 } )";
  Reader r(text);
  // Keys have a scratch of their own, so decoding an escaped string value cannot overwrite the key
  // it belongs to.
  std::string scratch, key_scratch;
  std::string_view key;
  std::vector<std::string> keys, tag_values;
  ASSERT_TRUE(r.begin_object());
  for (;;) {
    // Each true answer must be followed by consuming exactly one value before next_key is called
    // again; false means that the closing brace has been read.
    auto more = r.next_key(key, key_scratch);
    ASSERT_TRUE(more) << more.error().message();
    if (!*more) break;
    // Copied into a string, because the view in key may point into key_scratch, which a later key
    // can reuse.
    keys.emplace_back(key);
    if (key == "kind") {
      // Looking at the type consumes nothing, so the number can still be read on the next line.
      EXPECT_EQ(r.peek().value(), Type::Number);
      EXPECT_EQ(r.read_number()->u, 1u);
    } else if (key == "tags") {
      ASSERT_TRUE(r.begin_array());
      while (*r.next_element()) {
        ASSERT_TRUE(r.begin_array());
        while (*r.next_element()) tag_values.emplace_back(*r.read_string(scratch));
        // Marks the end of each inner array, so the empty one still leaves a trace: the expected
        // list ends in two bars, the second from [].
        tag_values.emplace_back("|");
      }
    } else if (key == "content") {
      EXPECT_EQ(*r.read_string(scratch), "hi");
    } else if (key == "created_at") {
      EXPECT_EQ(r.read_number()->i, -3);
    } else {
      // An unwanted value must still be consumed, nested parts included, or the next call to
      // next_key would start in the middle of it.
      ASSERT_TRUE(r.skip_value());
    }
  }
  EXPECT_TRUE(r.finish());
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "tags", "content", "extra", "created_at"}));
  EXPECT_EQ(tag_values, (std::vector<std::string>{"e", "ab", "|", "|"}));
}

TEST(JsonReader, SkippedValuesAreStillChecked) {
  // One row for each kind of damage: a lone surrogate, bytes that are not UTF-8, a trailing comma,
  // a leading zero and a broken literal. Skipping builds no value but must refuse what parse
  // refuses.
  const std::string bad[] = {
      R"({"x":"\ud800"})", "{\"x\":\"\xC0\xAF\"}", R"({"x":[1,]})", R"({"x":01})", R"({"x":tru})",
  };
  for (const auto& text : bad) {
    Reader r(text);
    ASSERT_TRUE(r.begin_object());
    std::string_view key;
    std::string scratch;
    ASSERT_TRUE(*r.next_key(key, scratch));
    EXPECT_FALSE(r.skip_value()) << text;
  }
}

TEST(JsonReader, FinishRefusesTrailingText) {
  Reader r("true \r\n\t x");
  ASSERT_TRUE(r.read_bool());
  EXPECT_EQ(r.finish().error().message(), "trailing characters at line 2 column 3");
  Reader ok("null \r\n\t ");
  ASSERT_TRUE(ok.read_null());
  EXPECT_TRUE(ok.finish());
}

}  // namespace
}  // namespace kavro::json
