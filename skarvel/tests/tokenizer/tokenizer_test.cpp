/*
 * Exercises the tokenizer's building blocks directly, without an analyzer: cutting text into
 * alphanumeric runs, lower-casing, folding to ASCII, and the quick tests for alphanumerics and for
 * pure ASCII. Small helpers collect a stream's tokens or run a conversion into a string that
 * already has content, so that leftovers would show. Many cases hold invalid UTF-8, which must
 * separate tokens in the stream but pass unchanged through the two conversions.
 */
#include <skarvel/tokenizer.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace skarvel {
namespace {

// A token's fields as plain values, with a defaulted == so that whole lists can be compared. from
// and to are byte offsets into the text.
struct Seen {
  std::string text;
  size_t from, to, position;
  bool operator==(const Seen&) const = default;
};

// One Token is reused for the whole stream, so its text must be copied out before the next
// advance.
std::vector<Seen> simple_tokens(std::string_view text) {
  SimpleTokenStream stream(text);
  Token token;
  std::vector<Seen> out;
  while (stream.advance(token)) out.push_back({token.text, token.offset_from, token.offset_to, token.position});
  return out;
}

std::string lower(std::string_view text) {
  // Starts with content to show that the function replaces its output and doesn't append. The case
  // with empty input would otherwise give "stale".
  std::string out = "stale";
  LowerCaser::to_lowercase_into(text, out);
  return out;
}

std::string fold(std::string_view text) {
  // As in lower, old content must be gone even when the input is empty.
  std::string out = "stale";
  fold_to_ascii_into(text, out);
  return out;
}

TEST(SimpleTokenStream, RunsOfAlphanumericsWithByteOffsetsAndPositions) {
  // ö takes two bytes, so "wörld" covers 9 to 15, six bytes for five letters. The underscore
  // separates, so "42x" and "y" are two tokens.
  EXPECT_EQ(simple_tokens("  Hello, wörld!42x_y"),
            (std::vector<Seen>{{"Hello", 2, 7, 0}, {"wörld", 9, 15, 1}, {"42x", 16, 19, 2}, {"y", 20, 21, 3}}));
}

TEST(SimpleTokenStream, UnicodeLettersAndNumbersAreAlphanumeric) {
  struct Case {
    const char* text;
    std::vector<std::string> tokens;
  };
  const Case cases[] = {
      {"日本語", {"日本語"}},                       // alphabetic ideographs
      {"٣٤ and ١", {"٣٤", "and", "١"}},            // Nd digits
      {"Ⅻ—½·²", {"Ⅻ", "½", "²"}},                 // Nl and No; the dash and dot separate
      {"naïve café", {"naïve", "café"}},
      {"😀 emoji 😀", {"emoji"}},                  // symbols are not alphanumeric
      {"a\u00a0b\u3000c", {"a", "b", "c"}},        // non-ASCII spaces separate
      {"", {}},
      {" ,.; ", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& t : simple_tokens(c.text)) got.push_back(t.text);
    EXPECT_EQ(got, c.tokens) << c.text;
  }
}

TEST(SimpleTokenStream, InvalidUtf8SeparatesTokensAndNeverReadsPastTheEnd) {
  // The literal is split after \xff because c and d are hex digits and would be read as part of
  // the escape. The bad byte at 2 ends "ab", and the lone lead byte at the end is left out of
  // "cd".
  EXPECT_EQ(simple_tokens("ab\xff" "cd\xc3"), (std::vector<Seen>{{"ab", 0, 2, 0}, {"cd", 3, 5, 1}}));
  // A three-byte sequence with its last byte missing. The stream must stop at the end of the text
  // and not read on for the third.
  EXPECT_EQ(simple_tokens("x\xe6\x97"), (std::vector<Seen>{{"x", 0, 1, 0}}));
  // The three surrogate bytes give no token, so z begins at offset 3.
  EXPECT_EQ(simple_tokens("\xed\xa0\x80z"), (std::vector<Seen>{{"z", 3, 4, 0}}));  // a surrogate
  EXPECT_EQ(simple_tokens("\xc0\xaf" "q"), (std::vector<Seen>{{"q", 2, 3, 0}}));   // overlong
}

TEST(SimpleTokenStream, EveryAdvanceClearsTheTextAndCountsAPosition) {
  SimpleTokenStream stream("one two");
  Token token;
  // Text the caller left in the token must not run into the first token.
  token.text = "left over";
  ASSERT_TRUE(stream.advance(token));
  EXPECT_EQ(token.text, "one");
  ASSERT_TRUE(stream.advance(token));
  EXPECT_EQ(token.position, 1u);
  EXPECT_FALSE(stream.advance(token));
  // The advance that finds no token still clears the text, so a caller can't take "two" for a new
  // token.
  EXPECT_TRUE(token.text.empty());
  EXPECT_FALSE(stream.advance(token));
}

TEST(HasAlphanumeric, TrueExactlyWhenTheStreamWouldGiveAToken) {
  struct Case {
    const char* text;
    bool has;
  };
  const Case cases[] = {
      {"", false},
      {" ,.;!?-_ \n\t", false},
      {"😀🎉 ♥ ★", false},                      // symbols and emoji
      {"\xff\xc3\xed\xa0\x80", false},          // invalid UTF-8 and a surrogate
      {"\u00a9\u00ae\u00b0\u00b1", false},        // Latin-1 signs below the letters
      {"...7", true},
      {"---z", true},
      {"«é»", true},
      {"。日。", true},
      {"\u00aa", true},                          // the first letter past ASCII
      {"\u00b2", true},                          // the first number past ASCII (No)
      {"Ⅻ", true},                               // Nl
      {"٣", true},                               // Nd
      {"😀x", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_alphanumeric(c.text), c.has) << c.text;
    // Checks the quick test against the stream itself, so the two can't drift apart in what they
    // call alphanumeric.
    EXPECT_EQ(has_alphanumeric(c.text), !simple_tokens(c.text).empty()) << c.text;
  }
}

// Each character is mapped without regard to its neighbours, so a capital sigma at the end of a
// word becomes the ordinary small sigma. One character may become two, as with İ, so the output
// can be longer than the input.
TEST(LowerCaser, MapsEachCharacterAloneByItsFullMapping) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"HeLLo World 123", "hello world 123"},
      {"ÀÉÎÕÜ", "àéîõü"},
      {"İstanbul", "i\u0307stanbul"},  // one character becomes two
      {"ΟΔΟΣ", "οδοσ"},                // no final-sigma context
      {"ẞ", "ß"},
      {"ǅ", "ǆ"},
      {"日本語", "日本語"},
      {"ß", "ß"},
      {"", ""},
      {"A\xff" "B", "a\xff" "b"},  // invalid bytes kept
  };
  for (const auto& c : cases) EXPECT_EQ(lower(c.in), c.out) << c.in;
}

// Looks up single code points, at both ends of the table and in gaps within it. Some characters
// fold to several letters, such as 0xFB03 to "ffi". Plain ASCII has no entry, since there is
// nothing to fold.
TEST(AsciiFolding, ValuesOfSingleCharacters) {
  struct Case {
    char32_t c;
    const char* folded;  // nullptr: no folding
  };
  const Case cases[] = {
      {0x00AB, "\""},   // the first key
      {0xFF5E, "~"},    // the last key
      {0x00C5, "A"},    {0x1EA0, "A"},    {0x00B2, "2"},   {0x2090, "a"},    {0x24B6, "A"},
      {0xFF21, "A"},    {0x2460, "1"},    {0x2469, "10"},  {0xFB01, "fi"},   {0xFB03, "ffi"},
      {0x01C4, "DZ"},   {0x01C5, "Dz"},   {0x2474, "(1)"}, {0x2487, "(20)"}, {0x249C, "(a)"},
      {0x2488, "1."},   {0x2491, "10."},  {0x00DF, "ss"},  {0x1E9E, "SS"},   {0x00C6, "AE"},
      {0x0141, "L"},    {0x2776, "1"},    {0x24EB, "11"},  {0x2E28, "(("},   {0x2019, "'"},
      {0x2014, "-"},    {0xA732, "AA"},
      {0x1E9B, "f"},    // given by hand although its decomposition holds an s
      {0x01E7, "G"},    // likewise, against a decomposition to g
      {0xFF40, nullptr}, {0xFF5C, nullptr}, {0xFB05, nullptr}, {0x00D7, nullptr},
      {0x00F7, nullptr}, {0x00AA, nullptr}, {0xFF5F, nullptr}, {0x3042, nullptr},
      {0x10FFFF, nullptr}, {'a', nullptr},
  };
  for (const auto& c : cases) {
    auto got = ascii_folding(c.c);
    // A null expectation means the lookup must give no value, which differs from folding to an
    // empty string.
    if (c.folded == nullptr) {
      EXPECT_FALSE(got.has_value()) << std::hex << static_cast<uint32_t>(c.c);
    } else {
      // ASSERT, because the next line dereferences the result. The code point is printed in hex to
      // match the table.
      ASSERT_TRUE(got.has_value()) << std::hex << static_cast<uint32_t>(c.c);
      EXPECT_EQ(*got, c.folded) << std::hex << static_cast<uint32_t>(c.c);
    }
  }
}

// Characters without a folding are copied as they are, such as 日本 and ×, so the result isn't
// necessarily ASCII.
TEST(AsciiFolding, FoldsTextCharacterByCharacter) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"Ærøskøbing", "AEroskobing"},
      {"straße", "strasse"},
      {"ẞ", "SS"},
      {"①②", "12"},
      {"⑽", "(10)"},
      {"日本é", "日本e"},
      {"plain ascii", "plain ascii"},
      {"ﬁle×2", "file×2"},
      {"é\xff" "è", "e\xff" "e"},  // invalid bytes kept
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fold(c.in), c.out) << c.in;
}

TEST(IsAscii, FindsAHighByteAtAnyPlaceOfAnEightByteWord) {
  // Lengths 0 to 20 cover texts shorter than one word, exact multiples of eight, and two words
  // with up to four bytes left over.
  for (size_t len = 0; len <= 20; ++len) {
    std::string text(len, 'a');
    EXPECT_TRUE(is_ascii(text)) << len;
    for (size_t at = 0; at < len; ++at) {
      std::string bad = text;
      // 0x80 is the smallest byte outside ASCII and has just the high bit set, the one that must
      // be noticed.
      bad[at] = '\x80';
      EXPECT_FALSE(is_ascii(bad)) << len << " " << at;
    }
  }
}

}  // namespace
}  // namespace skarvel
