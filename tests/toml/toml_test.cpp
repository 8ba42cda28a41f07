/*
 * Checks the TOML reader, its error messages and its writer, mostly through tables of cases. Valid
 * documents are parsed and their trees turned into a canonical text by dump(), which is compared
 * with an expected string. Invalid ones are judged by the line, column and reason taken back out
 * of the formatted message. The writer is tested both against exact output and by round trip: a
 * tree is written, parsed again and must give the same dump. The table of valid documents feeds
 * the parsing and the round-trip tests alike, so a case added there is checked both ways.
 */
#include "toml/toml.h"

#include <gtest/gtest.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

namespace kavro::toml {
namespace {

// ---- helpers

// A canonical text of a tree: two trees hold the same content exactly when their dumps
// are equal (floats in shortest form, so equal dumps mean equal doubles; signed zero shows).
std::string dump(const Value& v);

// Escapes quotes, backslashes and control characters so that they show in a failure message. Bytes
// from 0x80 up pass through unchanged, which keeps UTF-8 text readable. The \x form is for these
// dumps only; TOML input with \x41 is among the refused cases.
std::string dump_string(const std::string& s) {
  std::string out = "\"";
  for (char ch : s) {
    // Where plain char is signed, a UTF-8 byte such as 0xC3 would be negative, pass the test for c
    // < 0x20 and be escaped by mistake.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02X", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

std::string dump_key(const std::string& k) {
  // An empty key must be quoted to be visible. Quoting a key with a dot also keeps the single key
  // "a.b" apart from a table a that holds b.
  bool bare = !k.empty();
  for (char c : k) bare = bare && (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-');
  return bare ? k : dump_string(k);
}

// Entries come out in the table's own order, which is sorted by key and not the order of the
// document, so expected trees must list their keys sorted.
std::string dump(const Table& t) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, e] : t) {
    if (!first) out += ", ";
    first = false;
    out += dump_key(k) + ": " + dump(e.value);
  }
  return out + "}";
}

std::string dump(const Value& v) {
  switch (v.kind()) {
    case Kind::String: return dump_string(v.as_string());
    // The sign is stored beside an unsigned magnitude, so it is printed separately. The parser
    // gives zero no sign: -0 dumps as 0.
    case Kind::Integer: return (v.as_integer().negative ? "-" : "") + std::to_string(v.as_integer().magnitude);
    case Kind::Float: {
      // Handled first because a NaN may carry a sign that to_chars would print, and nan and -nan
      // have to dump alike.
      if (std::isnan(v.as_float())) return "f:nan";
      char buf[64];
      // Without a format argument, to_chars writes the shortest text that reads back as the same
      // double. It adds no terminating zero, hence the string built from the two pointers. The f:
      // prefix keeps the float 1.0, which prints as 1, apart from the integer 1.
      auto r = std::to_chars(buf, buf + sizeof buf, v.as_float());
      return "f:" + std::string(buf, r.ptr);
    }
    case Kind::Boolean: return v.as_bool() ? "true" : "false";
    case Kind::OffsetDateTime: return "odt:" + v.as_string();
    case Kind::LocalDateTime: return "ldt:" + v.as_string();
    case Kind::LocalDate: return "ld:" + v.as_string();
    case Kind::LocalTime: return "lt:" + v.as_string();
    case Kind::Array: {
      std::string out = "[";
      for (size_t i = 0; i < v.as_array().size(); ++i) out += (i ? ", " : "") + dump(v.as_array()[i]);
      return out + "]";
    }
    case Kind::Table: return dump(v.as_table());
  }
  return "?";
}

// Uses EXPECT, since ASSERT can't be used in a function that returns a value. After a failure the
// caller gets an empty table and carries on.
Table parsed(std::string_view text) {
  auto r = parse(text);
  EXPECT_TRUE(r.ok()) << "document:\n" << text << "\nerror:\n" << (r.ok() ? "" : r.error().message());
  return r.ok() ? std::move(r).value() : Table{};
}

struct Place {
  unsigned line = 0;
  unsigned column = 0;
};

// A message in another form leaves both numbers at 0. Real positions start at 1, so that can't
// pass for an expected place.
Place place_of(const std::string& message) {
  Place p;
  std::sscanf(message.c_str(), "TOML parse error at line %u, column %u", &p.line, &p.column);
  return p;
}

// The last line of a formatted error: the reader's own message.
std::string reason_of(const std::string& message) { return message.substr(message.rfind('\n') + 1); }

// ---- valid documents

struct ValidCase {
  const char* doc;
  // The expected dump(), not TOML: keys sorted, scalars with their type prefixes.
  const char* tree;
};

// Some less obvious cases: four quotes at the end of a multi-line string are one quote of content
// and the closing three, so """a"""" holds a". A backslash at the end of a line swallows the line
// break and all blank space up to the next text. An unquoted 3.14 as a key is two parts, 3 and
// then 14. Floats out of range become infinity or zero and are not refused, unlike integers.
const ValidCase kValid[] = {
    // strings
    {R"(s = "plain")", R"({s: "plain"})"},
    {R"(s = "\b\t\n\f\r\"\\")", R"({s: "\b\t\n\f\r\"\\"})"},
    {R"(s = "\u00e9\U0001F600\u0000")", "{s: \"\xC3\xA9\xF0\x9F\x98\x80\\x00\"}"},
    {"s = \"tab\there\"", R"({s: "tab\there"})"},
    {"s = \"caf\xC3\xA9\"", "{s: \"caf\xC3\xA9\"}"},
    {R"(s = 'C:\path\n "q"')", R"({s: "C:\\path\\n \"q\""})"},
    {"s = \"\"\"\nline1\nline2\"\"\"", R"({s: "line1\nline2"})"},
    {"s = \"\"\"\r\na\r\nb\"\"\"", R"({s: "a\nb"})"},
    {"s = \"\"\"\\\n   a \\\n\n  b\"\"\"", R"({s: "a b"})"},
    {"s = \"\"\"a\\  \t\n  b\"\"\"", R"({s: "ab"})"},
    {R"(s = """a"""")", R"({s: "a\""})"},
    {R"(s = """""a""""")", R"({s: "\"\"a\"\""})"},
    {R"(s = """say "hi" \u0041""")", R"({s: "say \"hi\" A"})"},
    {"s = '''\nraw \\n ''q'''''", R"({s: "raw \\n ''q''"})"},
    {"s = '''a\r\n\tb'''", R"({s: "a\n\tb"})"},
    {"a = \"\"\nb = ''\nc = \"\"\"\"\"\"\nd = ''''''", R"({a: "", b: "", c: "", d: ""})"},
    // integers
    {"a = 42\nb = +17\nc = -17\nd = 1_000_000\ne = 0", "{a: 42, b: 17, c: -17, d: 1000000, e: 0}"},
    {"a = +0\nb = -0", "{a: 0, b: 0}"},
    {"h = 0xDEAD_beef\no = 0o7_55\nb = 0b1101\nz = 0x00ff", "{b: 13, h: 3735928559, o: 493, z: 255}"},
    // floats
    {"a = 1.5\nb = -0.01\nc = 5e+22\nd = 1e06\ne = -2E-2\nf = 6.626e-34",
     "{a: f:1.5, b: f:-0.01, c: f:5e+22, d: f:1e+06, e: f:-0.02, f: f:6.626e-34}"},
    {"a = 224_617.445_991\nb = 1_0e1_0\nc = 0e0", "{a: f:224617.445991, b: f:1e+11, c: f:0}"},
    {"a = 0.0\nb = -0.0\nc = +0.0", "{a: f:0, b: f:-0, c: f:0}"},
    {"a = inf\nb = +inf\nc = -inf\nd = nan\ne = -nan\nf = +nan",
     "{a: f:inf, b: f:inf, c: f:-inf, d: f:nan, e: f:nan, f: f:nan}"},
    {"a = 1e400\nb = -1e400\nc = 1e-400", "{a: f:inf, b: f:-inf, c: f:0}"},
    // booleans
    {"t = true\nf = false", "{f: false, t: true}"},
    // date-times
    {"a = 1979-05-27T07:32:00Z\nb = 1979-05-27T00:32:00-07:00\nc = 1979-05-27T00:32:00.999999+07:00\n"
     "d = 1979-05-27 07:32:00z",
     "{a: odt:1979-05-27T07:32:00Z, b: odt:1979-05-27T00:32:00-07:00, c: odt:1979-05-27T00:32:00.999999+07:00, "
     "d: odt:1979-05-27 07:32:00z}"},
    {"a = 1979-05-27t07:32:00.5\nb = 2024-02-29\nc = 2000-02-29\nd = 23:59:59.999\ne = 00:00:00",
     "{a: ldt:1979-05-27t07:32:00.5, b: ld:2024-02-29, c: ld:2000-02-29, d: lt:23:59:59.999, e: lt:00:00:00}"},
    {"d = 1979-05-27 # a date, then a comment", "{d: ld:1979-05-27}"},
    // keys
    {R"("a.b" = 1
'x y' = 2
"" = 3
"\u00e9" = 4
1-2_X = 5)",
     "{\"\": 3, 1-2_X: 5, \"a.b\": 1, \"x y\": 2, \"\xC3\xA9\": 4}"},
    {"a . b\t.c = 1", "{a: {b: {c: 1}}}"},
    {"3.14 = \"pi\"", R"({3: {14: "pi"}})"},
    {"site.\"google.com\" = true\nsite.x = 1", R"({site: {"google.com": true, x: 1}})"},
    {"true = 1\ninf = 2", "{inf: 2, true: 1}"},
    // tables
    {"[a]\nx = 1\n[a.b]\ny = 2", "{a: {b: {y: 2}, x: 1}}"},
    {"[x.y.z]\n[x]\nw = 1", "{x: {w: 1, y: {z: {}}}}"},
    {"[fruit]\napple.color = \"red\"\napple.taste.sweet = true\n[fruit.apple.texture]\nsmooth = true",
     R"({fruit: {apple: {color: "red", taste: {sweet: true}, texture: {smooth: true}}}})"},
    {"a.b = 1\n[a.c]\nd = 2", "{a: {b: 1, c: {d: 2}}}"},
    {"[ a . \"b c\" ]\nk = 1", R"({a: {"b c": {k: 1}}})"},
    {"[a.b.c]\n[a]\nb.d = 1", "{a: {b: {c: {}, d: 1}}}"},
    {"[a]\n[b]\n[c]", "{a: {}, b: {}, c: {}}"},
    // arrays of tables
    {"[[p]]\nn = 1\n[[p]]\nn = 2", "{p: [{n: 1}, {n: 2}]}"},
    {"[[e]]\n[[e]]", "{e: [{}, {}]}"},
    {R"([[f]]
name = "a"
[f.info]
c = 1
[[f.v]]
n = 1
[[f.v]]
n = 2
[[f]]
name = "b"
[[f.v]]
n = 3)",
     R"({f: [{info: {c: 1}, name: "a", v: [{n: 1}, {n: 2}]}, {name: "b", v: [{n: 3}]}]})"},
    {"[[a.b]]\nx = 1\n[a]\ny = 2", "{a: {b: [{x: 1}], y: 2}}"},
    // arrays
    {R"(a = [1, "x", 2.5, [true], {k = 1}, 1979-05-27])", R"({a: [1, "x", f:2.5, [true], {k: 1}, ld:1979-05-27]})"},
    {"a = [\n  1, # one\n  # between\n  2,\n]", "{a: [1, 2]}"},
    {"a = []\nb = [ ]\nc = [[1, 2], [3]]\nd = [\n]", "{a: [], b: [], c: [[1, 2], [3]], d: []}"},
    {"a = [[{x = 1}], []]", "{a: [[{x: 1}], []]}"},
    // inline tables
    {R"(p = { x = 1, y = { z = "w" }, a.b = 2 })", R"({p: {a: {b: 2}, x: 1, y: {z: "w"}}})"},
    {"e = {}\nf = {   }", "{e: {}, f: {}}"},
    {"t = { a.b = 1, a.c = 2 }", "{t: {a: {b: 1, c: 2}}}"},
    {"[[x]]\nt = { a = [ { b = 1 } ] }", "{x: [{t: {a: [{b: 1}]}}]}"},
    // layout
    {"# c\r\na = 1 # c\r\n\r\n[t] # c\r\nb = 2\r\n", "{a: 1, t: {b: 2}}"},
    {"\xEF\xBB\xBF" "a = 1", "{a: 1}"},
    {"", "{}"},
    {"# only a comment\n\n   \n\t# another\n", "{}"},
    {"\ta\t=\t1\t", "{a: 1}"},
    {"a = 1 #\tcomment with a tab and caf\xC3\xA9", "{a: 1}"},
};

TEST(TomlParse, ValidDocumentsGiveTheirTrees) {
  for (const auto& c : kValid) {
    SCOPED_TRACE(c.doc);
    EXPECT_EQ(dump(parsed(c.doc)), c.tree);
  }
}

// ---- invalid documents

struct InvalidCase {
  // A C string, so a zero byte would cut the document short; control-character cases use other
  // bytes, such as \x01.
  const char* doc;
  unsigned line = 0;  // 0: place not checked
  unsigned column = 0;
  const char* reason = nullptr;  // the reader's message, when it matters
};

const InvalidCase kInvalid[] = {
    // redefinitions
    {"a = 1\na = 2", 2, 1, "duplicate key `a`"},
    {"a.b = 1\na.b = 2", 2, 3, "duplicate key `b`"},
    {"[t]\nurl = 1\nurl = 2", 3, 1, "duplicate key `url`"},
    {"a = {b = 1, b = 2}", 1, 13, "duplicate key `b`"},
    {"[a]\n[a]", 2, 2},
    {"[a.b]\n[a]\n[a]", 3, 2},
    {"[a]\nb = 1\n[a.b]", 3, 4},
    {"a = {x = 1}\n[a]", 2, 2},
    {"a = {x = 1}\na.y = 2", 2, 1},
    {"a = {x = 1}\n[a.y]", 2, 2},
    {"a = 1\na.b = 2", 2, 1},
    {"[a.b]\nc = 1\n[a]\nb.d = 2", 4, 1},
    {"a.b = 1\n[a]", 2, 2},
    {"[t1]\nt2.t3.v = 0\n[t1.t2]"},
    {"[t1]\nt2.t3.v = 0\n[t1.t2.t3]"},
    {"a = [1]\n[[a]]", 2, 3},
    {"a = []\n[[a]]"},
    {"[[a]]\n[a]", 2, 2},
    {"[a]\n[[a]]", 2, 3},
    {"a = [1]\n[a.b]", 2, 2},
    {"[[a.b]]\n[a]\nb.y = 2", 3, 1},
    {"a = { x = {y = 1}, x.z = 2 }", 1, 20},
    {"a = 1\n[a]"},
    // syntax
    {"a = {b = 1,}", 1, 12},
    {"a = {b = 1\n}", 1, 11},
    {"a = {\nb = 1}"},
    {"a = {b = 1 c = 2}"},
    {"a = [1 2]", 1, 8},
    {"a = [,]"},
    {"a = [1,,2]"},
    {"a = [1"},
    {"a =", 1, 4},
    {"a = # nothing"},
    {"a\n", 1, 2},
    {"= 1", 1, 1},
    {"a = 1 b = 2", 1, 7},
    {"a b = 1"},
    {"a. = 1"},
    {".a = 1"},
    {"[a", 1, 3},
    {"[[a]", 1, 4},
    {"[[a] ]"},
    {"[]"},
    {"[a]b = 1"},
    {"[a.]"},
    {"\"\"\"k\"\"\" = 1"},
    {"a = 1\r", 1, 6},
    {"a = 1\rb = 2"},
    {"# nul\x01", 1, 6},
    {"a = 1 # \x7f"},
    // A broken UTF-8 sequence is named by its own bytes, never the line after it.
    {"a = \xF5\n\"\" = 3", 1, 5, "expected a value, found `\xF5`"},
    {"a = \xE2\x82\n", 1, 5, "expected a value, found `\xE2\x82`"},
    {"# a\r comment"},
    // strings
    {"a = \"unterminated", 1, 18},
    {"a = \"x\ny\"", 1, 7},
    {"a = 'x\ny'"},
    {R"(a = "\q")", 1, 6, "invalid escape sequence `\\q`"},
    {R"(a = "\x41")"},
    {R"(a = "\e")"},
    {R"(a = "\ ")"},
    {R"(a = "\uD800")", 1, 6},
    {R"(a = "\uDFFF")"},
    {R"(a = "\U00110000")"},
    {R"(a = "\u12")"},
    {R"(a = "\u12G4")"},
    {"a = \"\x01\""},
    {"a = \"\x7f\""},
    {"a = \"\xC3\xA9\x1f\"", 1, 7},
    {"a = '\x01'"},
    {"a = \"\"\"\x01\"\"\""},
    {"a = '''\x08'''"},
    {"a = \"\"\"a\rb\"\"\""},
    {"a = \"\"\"abc"},
    {"a = '''abc\n"},
    {"a = \"\"\"a\"\"\"\"\"\""},
    {"a = '''a''''''"},
    {"a = \"\"\"\\ x\"\"\""},
    // integers
    {"a = 01", 1, 5},
    {"a = -01"},
    {"a = 0_1"},
    {"a = 1__0"},
    {"a = _1"},
    {"a = 1_"},
    {"a = +0x1"},
    {"a = -0b1"},
    {"a = 0X1"},
    {"a = 0x"},
    {"a = 0x_1"},
    {"a = 0b2"},
    {"a = 0o8"},
    {"a = 0xg"},
    {"a = 1-"},
    {"a = +"},
    {"a = ++1"},
    // floats
    {"a = 1."},
    {"a = .5"},
    {"a = 1.e5"},
    {"a = 1e"},
    {"a = 1e+"},
    {"a = 1e_5"},
    {"a = 1_.5"},
    {"a = 1._5"},
    {"a = 00.5"},
    {"a = 01e1"},
    {"a = 1.5.5"},
    {"a = Inf"},
    {"a = NaN"},
    {"a = infinity"},
    {"a = nan1"},
    // booleans
    {"a = True"},
    {"a = truee"},
    {"a = fals"},
    // date-times
    {"a = 1979-13-01", 1, 10},
    {"a = 1979-00-01"},
    {"a = 1979-02-30"},
    {"a = 2023-02-29"},
    {"a = 1900-02-29"},
    {"a = 1979-04-31"},
    {"a = 1979-05-00"},
    {"a = 1979-05-27T24:00:00"},
    {"a = 1979-05-27T23:60:00"},
    {"a = 1979-05-27T23:59:61"},
    {"a = 1979-05-27T07:32"},
    {"a = 1979-05-27T"},
    {"a = 07:32"},
    {"a = 7:32:00"},
    {"a = 07:32:00Z"},
    {"a = 1979-05-27T07:32:00+7:00"},
    {"a = 1979-05-27T07:32:00+24:00"},
    {"a = 1979-05-27T07:32:00+07:60"},
    {"a = 1979-05-27T07:32:00."},
    {"a = 1979-5-27"},
    {"a = 1979-05-27X07:32:00"},
    {"a = 1979-05-27T07:32:00Zx"},
};

TEST(TomlParse, InvalidDocumentsAreRefusedAtTheirFault) {
  for (const auto& c : kInvalid) {
    SCOPED_TRACE(c.doc);
    auto r = parse(c.doc);
    // The dump is evaluated only if the assertion fails, that is when there is a value to print.
    ASSERT_FALSE(r.ok()) << dump(r.value());
    const std::string& message = r.error().message();
    // Searching backwards from position 0 can only match at the very start, so this tests for a
    // prefix.
    ASSERT_EQ(message.rfind("TOML parse error at line ", 0), 0u) << message;
    if (c.line != 0) {
      Place p = place_of(message);
      EXPECT_EQ(p.line, c.line) << message;
      EXPECT_EQ(p.column, c.column) << message;
    }
    if (c.reason != nullptr) {
      EXPECT_EQ(reason_of(message), c.reason) << message;
    }
  }
}

// Both documents are also unfinished, so they would be refused in any case. What matters is that
// the parser returns at all: recursion without a limit, 100000 levels deep, could exhaust the
// stack and kill the process.
TEST(TomlParse, DeepNestingIsRefusedNotFatal) {
  std::string doc = "a = " + std::string(100000, '[');
  EXPECT_FALSE(parse(doc).ok());
  doc = "a = ";
  for (int i = 0; i < 100000; ++i) doc += "{b = ";
  EXPECT_FALSE(parse(doc).ok());
}

// ---- integer range

TEST(TomlParse, IntegersSpanTheWholeU64Magnitude) {
  struct Case {
    const char* text;
    bool negative;
    uint64_t magnitude;
  };
  // Both signs reach this magnitude, so the negative range goes well below the smallest int64_t.
  // The hexadecimal, octal and binary cases spell the same 64 one-bits.
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  const Case cases[] = {
      {"18446744073709551615", false, max},
      {"-18446744073709551615", true, max},
      {"-9223372036854775808", true, 9223372036854775808u},
      {"9223372036854775808", false, 9223372036854775808u},
      {"0xffffffffffffffff", false, max},
      {"0xFFFF_FFFF_FFFF_FFFF", false, max},
      {"0o1777777777777777777777", false, max},
      {"0b1111111111111111111111111111111111111111111111111111111111111111", false, max},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Table t = parsed(std::string("n = ") + c.text);
    // An assertion and not an expectation, because at() below would throw for a missing key.
    ASSERT_EQ(t.count("n"), 1u);
    Integer i = t.at("n").value.as_integer();
    EXPECT_EQ(i.negative, c.negative);
    EXPECT_EQ(i.magnitude, c.magnitude);
  }
}

TEST(TomlParse, IntegersBeyondU64AreRefusedAsOverflow) {
  // The first two and the hexadecimal and octal cases are exactly 2^64 in magnitude, one more than
  // fits. The binary one has 65 digits.
  const char* cases[] = {
      "18446744073709551616",
      "-18446744073709551616",
      "99999999999999999999999",
      "0x1_0000_0000_0000_0000",
      "0o2000000000000000000000",
      "0b11111111111111111111111111111111111111111111111111111111111111111",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto r = parse(std::string("port = ") + text);
    ASSERT_FALSE(r.ok());
    // The message quotes the number as it was written, with its prefix and underscores.
    EXPECT_EQ(reason_of(r.error().message()), std::string("integer `") + text + "` is too large");
    Place p = place_of(r.error().message());
    EXPECT_EQ(p.line, 1u);
    // The text "port = " is seven characters long, so the number starts at column 8.
    EXPECT_EQ(p.column, 8u);
  }
}

// ---- positions

TEST(TomlParse, KeysAndValuesKeepTheirPositions) {
  const char* doc =
      "name = \"x\"\n"
      "[srv]\n"
      "  \"\xC3\xA9\".port = 80\n"
      "[[list]]\n"
      "[deep.er]\n";
  Table t = parsed(doc);
  // Lines and columns start at 1, offsets at 0. Offsets count bytes, so the two drift apart after
  // a character of more than one byte.
  auto expect_at = [](Position p, uint32_t line, uint32_t column, size_t offset) {
    EXPECT_EQ(p.line, line);
    EXPECT_EQ(p.column, column);
    EXPECT_EQ(p.offset, offset);
  };
  expect_at(t.at("name").key_position, 1, 1, 0);
  expect_at(t.at("name").value.position(), 1, 8, 7);
  // A table opened by a header takes the position of the name inside the brackets, for its key and
  // its value alike. The first line is 11 bytes with its line ending, so the bracket is at offset
  // 11 and the name at 12.
  expect_at(t.at("srv").key_position, 2, 2, 12);
  expect_at(t.at("srv").value.position(), 2, 2, 12);
  const Table& srv = t.at("srv").value.as_table();
  // The dotted key's implicit table sits at its own part; columns count characters.
  expect_at(srv.at("\xC3\xA9").key_position, 3, 3, 19);
  const Entry& port = srv.at("\xC3\xA9").value.as_table().at("port");
  expect_at(port.key_position, 3, 7, 24);
  expect_at(port.value.position(), 3, 14, 31);
  expect_at(t.at("list").value.position(), 4, 3, 36);
  // The first element shares the position of the array that its header created.
  expect_at(t.at("list").value.as_array()[0].position(), 4, 3, 36);
  // A table made implicitly by a header is placed at that header's part.
  expect_at(t.at("deep").value.position(), 5, 2, 44);
  expect_at(t.at("deep").value.as_table().at("er").key_position, 5, 7, 49);
}

// Columns count characters however long the line: every item of a long
// one-line array, behind two-byte characters, sits where it was written.
TEST(TomlParse, PositionsOnALongLineCountCharacters) {
  std::string doc = "x = 1\na = [";
  for (int i = 0; i < 100; ++i) doc += "\"\xC3\xA9\", ";
  doc += "1]";
  Table t = parsed(doc);
  const Array& items = t.at("a").value.as_array();
  ASSERT_EQ(items.size(), 101u);
  for (size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(items[i].position().line, 2u);
    // The first item follows "a = [", which is 5 characters. Each quoted item with its comma and
    // space is 5 characters but 6 bytes, so the last one, i = 100, is at column 506.
    EXPECT_EQ(items[i].position().column, 6 + 5 * i);
    // The first line adds 6 bytes before those 5, giving 11 for the first item and 11 + 600 = 611
    // for the last.
    EXPECT_EQ(items[i].position().offset, 11 + 6 * i);
  }
}

// ---- format_error

TEST(TomlFormatError, LaysOutLineGutterAndCaret) {
  std::string text = "url = \"x\"\nbind = 5\n";
  // The first line is 10 bytes with its line ending and seven more precede the value, hence offset
  // 17.
  Position at{2, 8, 17};
  EXPECT_EQ(format_error(text, ParseError{"invalid type: integer `5`, expected a string", at}),
            "TOML parse error at line 2, column 8\n"
            "  |\n"
            "2 | bind = 5\n"
            "  |        ^\n"
            "invalid type: integer `5`, expected a string");
}

TEST(TomlFormatError, GutterWidensWithTheLineNumber) {
  std::string text;
  for (int i = 1; i <= 9; ++i) text += "k" + std::to_string(i) + " = 1\n";
  text += "k10 = \"\\q\"\n";
  auto r = parse(text);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "TOML parse error at line 10, column 8\n"
            "   |\n"
            "10 | k10 = \"\\q\"\n"
            "   |        ^\n"
            "invalid escape sequence `\\q`");
}

// The tab is printed as it stands and counts as one column, so the faulty 01 is at column 6. The
// carriage return belongs to the line ending and is left out of the quoted line.
TEST(TomlFormatError, KeepsTabsAndDropsCarriageReturns) {
  auto r = parse("a = 1\r\n\tb = 01\r\n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "TOML parse error at line 2, column 6\n"
            "  |\n"
            "2 | \tb = 01\n"
            "  |      ^\n"
            "leading zeros are not allowed in `01`");
}

TEST(TomlFormatError, PointsAtTheEndOfFile) {
  auto r = parse("a = ");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "TOML parse error at line 1, column 5\n"
            "  |\n"
            "1 | a = \n"
            "  |     ^\n"
            "expected a value, found end of file");
  // A position known only by its offset, past a final line ending.
  EXPECT_EQ(format_error("a = 1\n", ParseError{"missing key `b`", Position{0, 0, 6}}),
            "TOML parse error at line 2, column 1\n"
            "  |\n"
            "2 | \n"
            "  | ^\n"
            "missing key `b`");
}

// ---- writer

std::string rewritten(const Table& t) {
  // Trees are compared by their dumps and not their text, since the writer sorts keys and picks
  // its own layout. On failure the result is an empty string, which can't equal a dump, as even an
  // empty table gives {}.
  std::string text = write(t);
  auto again = parse(text);
  EXPECT_TRUE(again.ok()) << text << "\n" << (again.ok() ? "" : again.error().message());
  return again.ok() ? dump(again.value()) : "";
}

TEST(TomlWrite, ParsedDocumentsRoundTrip) {
  for (const auto& c : kValid) {
    SCOPED_TRACE(c.doc);
    Table t = parsed(c.doc);
    EXPECT_EQ(rewritten(t), dump(t)) << write(t);
  }
}

TEST(TomlWrite, HardValuesRoundTrip) {
  // Chosen for places where a writer can go wrong: control characters, keys that need quotes, the
  // smallest and largest doubles, whole floats that must not come back as integers, arrays that
  // mix tables with other values, and arrays of tables nested in each other.
  const char* docs[] = {
      "s = \"\\u0000\\u0001\\u001f\\u007f\\b\\t\\n\\f\\r\\\"\\\\ \xF0\x9F\x98\x80 end\"",
      "\"\" = 1\n\"a.b\" = 2\n\"q\\\"\" = 3\n\"\\n\" = { \"x y\" = 4 }",
      "a = 0.1\nb = 0.3333333333333333\nc = 5e-324\nd = 1.7976931348623157e308\ne = 123456789012345680000.0\n"
      "f = -0.0\ng = 1e-7\nh = 2.5e15\ni = 1e16",
      "a = [[{x = 1}, {y = [{z = 2}]}], [1, {w = 3}]]",
      "[[a]]\n[[a.b]]\n[a.b.c]\nd = 1\n[[a.b]]\n[[a]]\n[a.e]",
      "[x.y.z]\n[x.y.w]\nk = 1\n[[x.list]]",
      "t = { a = { b = { c = {} } } }",
      "a = []\nb = [[]]\n[c]\nd = [{}]",
  };
  for (const char* doc : docs) {
    SCOPED_TRACE(doc);
    Table t = parsed(doc);
    EXPECT_EQ(rewritten(t), dump(t)) << write(t);
  }
}

TEST(TomlWrite, ParsedFixtureIsWrittenInSectionOrder) {
  Table t = parsed(R"(title = "x"
[server]
port = 8080
hosts = ["a", "b"]
[server.tls]
[[peer]]
name = "p1"
[[peer]]
name = "p2"
[peer.opts]
k = 1
)");
  // The document's own order is not kept. Plain values come first, then tables, each group sorted
  // by key, so peer goes before server and hosts before port. The table opts follows the second
  // peer because a subtable header belongs to the latest element of its array. An empty table such
  // as server.tls still needs its header, or it would be lost.
  EXPECT_EQ(write(t),
            "title = \"x\"\n"
            "\n"
            "[[peer]]\n"
            "name = \"p1\"\n"
            "\n"
            "[[peer]]\n"
            "name = \"p2\"\n"
            "\n"
            "[peer.opts]\n"
            "k = 1\n"
            "\n"
            "[server]\n"
            "hosts = [\"a\", \"b\"]\n"
            "port = 8080\n"
            "\n"
            "[server.tls]\n");
}

TEST(TomlWrite, BuiltTreeIsWrittenExactly) {
  // Entries built by hand have default positions, and the writer works without them.
  Table inner{{"v", Entry{{}, Value::boolean(true)}}};
  Table outer{{"inner", Entry{{}, Value::table(inner)}}};
  Table cell{{"x", Entry{{}, Value::integer_from(1)}}};
  Table t{
      {"a b", Entry{{}, Value::string("q\"\\\t\x01\xC3\xA9")}},
      {"big", Entry{{}, Value::integer_from(std::numeric_limits<uint64_t>::max())}},
      {"neg", Entry{{}, Value::integer(Integer{true, 9223372036854775809u})}},
      {"f", Entry{{}, Value::array({Value::floating(1.0), Value::floating(0.5), Value::floating(1e300),
                                    Value::floating(-std::numeric_limits<double>::infinity()),
                                    Value::floating(std::numeric_limits<double>::quiet_NaN()),
                                    Value::floating(-0.0)})}},
      {"mixed", Entry{{}, Value::array({Value::integer_from(1), Value::table(cell)})}},
      {"none", Entry{{}, Value::array({})}},
      {"when", Entry{{}, Value::datetime(Kind::LocalDate, "2024-01-02")}},
      {"outer", Entry{{}, Value::table(outer)}},
      {"empty", Entry{{}, Value::table({})}},
      {"", Entry{{}, Value::integer_from(0)}},
  };
  // A table that holds nothing but another table gets no header of its own: outer appears only in
  // [outer.inner], while the empty table keeps its header. The array with both a number and a
  // table can't be written as [[mixed]] sections, so the table goes inline. Whole floats keep a .0
  // so that they are read back as floats.
  const std::string expected =
      "\"\" = 0\n"
      "\"a b\" = \"q\\\"\\\\\\t\\u0001\xC3\xA9\"\n"
      "big = 18446744073709551615\n"
      "f = [1.0, 0.5, 1e+300, -inf, nan, -0.0]\n"
      "mixed = [1, { x = 1 }]\n"
      "neg = -9223372036854775809\n"
      "none = []\n"
      "when = 2024-01-02\n"
      "\n"
      "[empty]\n"
      "\n"
      "[outer.inner]\n"
      "v = true\n";
  EXPECT_EQ(write(t), expected);
  // Comparing dumps also covers the NaN in the array, which would not be equal to itself as a
  // double.
  EXPECT_EQ(rewritten(t), dump(t));
}

TEST(TomlWrite, EmptyDocumentIsEmpty) { EXPECT_EQ(write(Table{}), ""); }

// ---- values

TEST(TomlValue, ScalarTextAndKindNames) {
  EXPECT_EQ(Value::string("a\"b").scalar_text(), "\"a\\\"b\"");
  EXPECT_EQ(Value::integer(Integer{true, 5}).scalar_text(), "-5");
  EXPECT_EQ(Value::floating(2.0).scalar_text(), "2.0");
  EXPECT_EQ(Value::boolean(false).scalar_text(), "false");
  EXPECT_EQ(Value::datetime(Kind::LocalTime, "07:32:00").scalar_text(), "07:32:00");
  // Arrays have no scalar text and give an empty string, and so does a default-made value. An
  // empty result therefore doesn't mean an empty string value, which would have its quotes.
  EXPECT_EQ(Value::array({Value::integer_from(1)}).scalar_text(), "");
  EXPECT_EQ(Value().scalar_text(), "");
  // Date and time kinds share one name, so an error text that uses it doesn't tell an offset
  // date-time from a local time.
  EXPECT_STREQ(kind_name(Kind::OffsetDateTime), "datetime");
  EXPECT_STREQ(kind_name(Kind::LocalTime), "datetime");
  EXPECT_STREQ(kind_name(Kind::Boolean), "boolean");
}

TEST(TomlValue, ChangingACopyLeavesTheOriginal) {
  Table t = parsed("[a]\nx = [1]");
  Value copy = t.at("a").value;
  // Changes an array two levels down, which a copy that shared its inner tables or arrays with the
  // original would pass on to it. The added key checks the top level of the copy in the same way.
  copy.as_table().at("x").value.as_array().push_back(Value::integer_from(2));
  copy.as_table().emplace("y", Entry{{}, Value::boolean(true)});
  EXPECT_EQ(dump(t), "{a: {x: [1]}}");
  EXPECT_EQ(dump(copy), "{x: [1, 2], y: true}");
}

}  // namespace
}  // namespace kavro::toml
