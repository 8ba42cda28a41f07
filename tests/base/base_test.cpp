/*
 * Checks the base helpers for paths, text, hex, URLs, errors, Unicode, hashtags, file syncing and
 * locking, largely through tables of inputs and exact expected results. The table loops stream the
 * input into the failure message, and EXPECT lets later rows run after one fails, while ASSERT
 * stops a test where the following lines depend on the value. Relative-path expectations are
 * filled in with the working directory at run time. The hashtag list can be settled just once per
 * process, so its checks run in child processes that answer through their exit status. The lock
 * test starts several threads and must stop them in a fixed order.
 */
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/file_sync.h"
#include "base/nsfw.h"
#include "base/paths.h"
#include "base/spin_shared_mutex.h"
#include "base/text.h"
#include "base/unicode.h"
#include "base/url.h"

namespace kavro {
namespace {

// Gives an empty string when getcwd fails, for example when the path and its terminator don't fit
// in the 4096 bytes.
std::string cwd() {
  char buf[4096];
  return getcwd(buf, sizeof buf) ? buf : "";
}

// ---- paths ----

struct PathCase {
  std::string in;
  std::string want;  // "{cwd}" stands for the working directory
};

// Replaces the placeholder at the start of the text only; 5 is its length. With a working
// directory of /w, "{cwd}/x/y" becomes "/w/x/y", and text without the placeholder comes back as it
// was.
std::string expand(std::string s) {
  if (s.starts_with("{cwd}")) s = cwd() + s.substr(5);
  return s;
}

// The root is its own parent: in "/a/b/../../.." the first two steps remove b and a, and the third
// has nothing left to remove, so the result is "/". Repeated and trailing slashes go too. None of
// these paths has to exist.
TEST(Paths, NormalizeIsAbsoluteAndLexical) {
  const PathCase cases[] = {
      {"/", "/"},
      {"/a/./b/../c", "/a/c"},
      {"//a//b/", "/a/b"},
      {"/a/b/..", "/a"},
      {"/..", "/"},
      {"/../../x", "/x"},
      {"/a/b/../../..", "/"},
      {".", "{cwd}"},
      {"x/./y", "{cwd}/x/y"},
      {"x/..", "{cwd}"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_path(c.in), expand(c.want)) << c.in;
  // ".." above the working directory walks up from it, lexically.
  EXPECT_EQ(normalize_path(".."), parent_path(cwd()));
}

// A relative value is joined to the base and then normalised, while an absolute value replaces the
// base. "../../../../data" against "/etc/k" climbs four levels where there are two, stops at the
// root and gives "/data". A relative base is itself taken from the working directory.
TEST(Paths, ResolveTakesValuesAgainstTheBase) {
  struct Case {
    std::string base, value, want;
  };
  const Case cases[] = {
      {"/etc/k", "data", "/etc/k/data"},
      {"/etc/k/", "data", "/etc/k/data"},
      {"/etc/k", "./data/./x", "/etc/k/data/x"},
      {"/etc/k", "../data", "/etc/data"},
      {"/etc/k", "../../../../data", "/data"},
      {"/etc/k", "/abs/./x/../y", "/abs/y"},
      {"/", "..", "/"},
      {"rel", "x", "{cwd}/rel/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_path(c.base, c.value), expand(c.want)) << c.base << " + " << c.value;
}

// Unlike normalize_path, this keeps "..", because removing "x/.." from the text gives another
// place when x is a symbolic link. "." components, doubled slashes and a trailing slash don't
// change the place and are dropped.
TEST(Paths, AbsoluteKeepsDotDotAndDropsDot) {
  const PathCase cases[] = {
      {"/x/./y", "/x/y"},
      {"/x/../y", "/x/../y"},
      {"a/./b/../c", "{cwd}/a/b/../c"},
      {"../c.toml", "{cwd}/../c.toml"},
      {"./c.toml", "{cwd}/c.toml"},
      {"/a//b/", "/a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(absolute_path(c.in), expand(c.want)) << c.in;
}

// A trailing slash doesn't count as a component, so "/a/b/" and "/a/b" have the same parent. A
// lone relative name has the empty string as its parent, not ".".
TEST(Paths, ParentAndJoin) {
  const PathCase parents[] = {
      {"/a/b", "/a"}, {"/a/b/", "/a"}, {"/a", "/"}, {"a/b", "a"}, {"a", ""}, {"./a", "."},
  };
  for (const auto& c : parents) EXPECT_EQ(parent_path(c.in), c.want) << c.in;

  EXPECT_EQ(path_join("a", "b"), "a/b");
  EXPECT_EQ(path_join("a/", "b"), "a/b");
  EXPECT_EQ(path_join("/", "b"), "/b");
  // An absolute second part discards the first.
  EXPECT_EQ(path_join("a", "/b"), "/b");
  EXPECT_EQ(path_join("/x/.config", "kavro-relay/kavro-relay.toml"), "/x/.config/kavro-relay/kavro-relay.toml");
}

// ---- text ----

TEST(Text, LossyUtf8ReplacesEachMaximalInvalidPart) {
  // U+FFFD, the replacement character, as its three UTF-8 bytes.
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string in, want;
  };
  // E2 82 begins the valid E2 82 AC, so the cut-off pair becomes one replacement and reading
  // resumes at the byte after it. ED must be followed by 80 to 9F, which rules out surrogates, so
  // ED A0 80 begins nothing valid and gives three replacements. F4 90 would lie above U+10FFFF and
  // is split the same way. Literals such as "\xFF" "b" are written in two pieces because a hex
  // escape would otherwise take the b as another digit.
  const Case cases[] = {
      {"", ""},
      {"plain/ascii", "plain/ascii"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + R + "b"},
      // A sequence cut short is one replacement, whatever follows it.
      {"\xE2\x82", R},
      {"\xE2\x82" "a", R + "a"},
      {"\xF0\x9F\x98" "x", R + "x"},
      {"\xE2\x82\xE2\x82\xAC", R + "\xE2\x82\xAC"},
      // Bytes that can start no sequence are replaced one by one.
      {"\x80\x80", R + R},
      {"\xC0\x80", R + R},
      {"\xED\xA0\x80", R + R + R},
      {"\xF4\x90\x80\x80", R + R + R + R},
      {"\xF8\x88\x80\x80\x80", R + R + R + R + R},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.in), c.want) << testing::PrintToString(c.in);
    // The lossy conversion leaves exactly the valid text unchanged, so one row gives the answer
    // for both functions.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.want) << testing::PrintToString(c.in);
  }
}

TEST(Text, QuotedEscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(kavro::quoted(""), "\"\"");
  EXPECT_EQ(kavro::quoted("ABCDEF"), "\"ABCDEF\"");
  EXPECT_EQ(kavro::quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(kavro::quoted("\n\r\t"), "\"\\n\\r\\t\"");
  EXPECT_EQ(kavro::quoted(std::string("\0\x01\x1b\x7f", 4)), "\"\\0\\u{1}\\u{1b}\\u{7f}\"");
  EXPECT_EQ(kavro::quoted("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
}

TEST(Text, ParseHex32TakesExactly64LowercaseDigits) {
  // 2 + 60 + 2 = 64 digits, which make 32 bytes. The first and last bytes differ from the filling,
  // so a shifted or reversed result would show.
  const std::string good = "0f" + std::string(60, 'a') + "e9";
  auto bytes = parse_hex32(good);
  ASSERT_TRUE(bytes);
  EXPECT_EQ((*bytes)[0], 0x0f);  // high nibble first
  EXPECT_EQ((*bytes)[1], 0xaa);
  EXPECT_EQ((*bytes)[31], 0xe9);
  EXPECT_EQ(to_hex(*bytes), good);
  EXPECT_TRUE(parse_hex32(std::string(64, '0')));
  EXPECT_TRUE(parse_hex32("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));

  // The rows with bad characters still have 64 characters, so a length check alone would let them
  // through. The prefix row, for instance, is "0x" plus 62 digits.
  const std::string bad[] = {
      "",
      std::string(63, 'a'),
      std::string(65, 'a'),
      std::string(64, 'A'),
      "0F" + std::string(62, 'a'),
      std::string(63, 'a') + "g",
      std::string(63, 'a') + " ",
      " " + std::string(63, 'a'),
      "0x" + std::string(62, 'a'),
  };
  for (const auto& s : bad) EXPECT_FALSE(parse_hex32(s)) << s;
}

// Every byte value, in each place of a digit pair, against the C library's own
// idea of a hex digit.
TEST(Text, DecodeHexTakesExactlyTheDigitsOfItsLetterCase) {
  // The counter is an int so that it can reach 256 and end the loop. The C library calls also get
  // b rather than c, since a char may be negative for bytes from 128 up and those functions don't
  // accept that.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool digit = std::isxdigit(b) != 0;
    // The digits 0 to 9 are not upper case, so they count as lower here and are accepted in both
    // modes.
    const bool lower = digit && !std::isupper(b);
    // The braces build two-character strings from the listed characters; parentheses would mean a
    // repeat count and a character.
    for (const std::string& text : {std::string{c, '0'}, std::string{'0', c}}) {
      std::array<uint8_t, 1> out{};
      EXPECT_EQ(decode_hex(text, out, HexLetters::lower), lower) << b;
      EXPECT_EQ(decode_hex(text, out, HexLetters::either), digit) << b;
      if (digit) {
        // The array now holds the result of the second call, the one that takes either case, so
        // upper-case digits are checked too. With c = 'f', "0f" gives 0x0f and is compared
        // directly, while "f0" gives 0xf0 and is shifted down to 15 first.
        EXPECT_EQ(text[0] == '0' ? out[0] : out[0] >> 4, std::stoi(std::string{c}, nullptr, 16)) << b;
      }
    }
    EXPECT_EQ(hex_digit(c, HexLetters::either), digit ? std::stoi(std::string{c}, nullptr, 16) : -1) << b;
    EXPECT_EQ(hex_digit(c, HexLetters::lower), lower ? std::stoi(std::string{c}, nullptr, 16) : -1) << b;
  }
  std::array<uint8_t, 2> two{};
  EXPECT_TRUE(decode_hex("Ab0f", two, HexLetters::either));
  EXPECT_EQ(two, (std::array<uint8_t, 2>{0xab, 0x0f}));
  // The output's size fixes the length of the input: two bytes need exactly four digits, no fewer
  // and no more.
  EXPECT_FALSE(decode_hex("ab0", two, HexLetters::either)) << "a digit short";
  EXPECT_FALSE(decode_hex("ab0f0", two, HexLetters::either)) << "a digit over";
  EXPECT_FALSE(decode_hex("", two, HexLetters::either));
}

TEST(Text, ParseHexTakesAnEvenRunOfEitherCase) {
  // Here the input decides the length, so no digits is a success with no bytes, where decode_hex
  // above refused the same text for a two-byte output.
  EXPECT_EQ(parse_hex(""), std::string());
  EXPECT_EQ(parse_hex("00fF7a"), std::string("\x00\xff\x7a", 3));
  EXPECT_FALSE(parse_hex("abc")) << "odd";
  EXPECT_FALSE(parse_hex("zz"));
}

// ---- URLs ----

TEST(Url, ParsesSchemeHostAndPort) {
  using K = Url::HostKind;
  struct Case {
    std::string text;
    std::string scheme;
    K kind;
    std::string host;
    // Empty when the URL gives no port or gives the scheme's default.
    std::optional<uint16_t> port;
  };
  // Ports are compared as numbers, so ":0443" is 443 and disappears for https, while http keeps
  // 443. For ftp, 21 is kept. Scheme and host come out in lower case, user and password are no
  // part of the host, a final dot stays, and IPv6 hosts keep their brackets. "127.1" is a short
  // form of an IPv4 address and is classed as one.
  const Case cases[] = {
      {"https://example.com/", "https", K::Domain, "example.com", {}},
      {"HTTPS://Example.COM:443/Path", "https", K::Domain, "example.com", {}},
      {"https://example.com:0443", "https", K::Domain, "example.com", {}},
      {"https://example.com:/", "https", K::Domain, "example.com", {}},
      {"wss://relay.example.com:8443/x?y#z", "wss", K::Domain, "relay.example.com", 8443},
      {"ws://relay.example.com:80", "ws", K::Domain, "relay.example.com", {}},
      {"http://example.com:443", "http", K::Domain, "example.com", 443},
      {"https://localhost", "https", K::Domain, "localhost", {}},
      {"https://example.com./", "https", K::Domain, "example.com.", {}},
      {"https://user:pw@example.com:8080/", "https", K::Domain, "example.com", 8080},
      {"https://1.2.3.4/", "https", K::Ipv4, "", {}},
      {"https://127.1:443/", "https", K::Ipv4, "", {}},
      {"https://[::1]:8080/", "https", K::Ipv6, "[::1]", 8080},
      {"https://[2001:DB8::1]/", "https", K::Ipv6, "[2001:db8::1]", {}},
      {"https://[::ffff:1.2.3.4]/", "https", K::Ipv6, "[::ffff:1.2.3.4]", {}},
      {"ftp://files.example.com:21/", "ftp", K::Domain, "files.example.com", 21},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.text);
    ASSERT_TRUE(url) << c.text;
    EXPECT_EQ(url->scheme, c.scheme) << c.text;
    EXPECT_EQ(url->host_kind, c.kind) << c.text;
    // For IPv4 rows the table leaves the host empty, and only the scheme, kind and port are
    // checked.
    if (c.kind != K::Ipv4) {
      EXPECT_EQ(url->host, c.host) << c.text;
    }
    EXPECT_EQ(url->port, c.port) << c.text;
  }
}

TEST(Url, RefusesWhatIsNoUrl) {
  // Ports end at 65535, and the eleven-digit one also overflows 32 bits, so it must not wrap round
  // to a valid number. An IPv6 address may have one "::" and eight groups at most. A host whose
  // last label is a number is read as an IPv4 address, which is why "example.123" fails rather
  // than passing as a domain.
  const std::string bad[] = {
      "",
      "example.com",
      "://example.com",
      "https://",
      "https:///path",
      "https://example.com:65536/",
      "https://example.com:99999999999/",
      "https://example.com:8x/",
      "https://example.com:-1/",
      "https://exa mple.com/",
      "https://[::1/",
      "https://[1::2::3]/",
      "https://[1:2:3:4:5:6:7:8:9]/",
      "https://[::1]x/",
      "https://256.1.1.1/",
      "https://1.2.3.256/",
      "https://1.2.3.4.5/",
      "https://example.123/",
  };
  for (const auto& s : bad) EXPECT_FALSE(parse_url(s)) << s;
}

// ---- the error report ----

TEST(ErrorReport, LaysOutTheCauses) {
  struct Case {
    Error error;
    std::string want;
  };
  // A single cause is indented without a number; from two on they are numbered from 0. Further
  // lines of a numbered cause are indented by seven columns, five for the number and two for ": ",
  // so that they line up with its first line.
  const Case cases[] = {
      {Error("top"), "Error: top\n"},
      {Error("top", Error("low")), "Error: top\n\nCaused by:\n    low\n"},
      {Error("top", Error("line one\nline two")), "Error: top\n\nCaused by:\n    line one\n    line two\n"},
      {Error("top", Error("mid", Error("low"))), "Error: top\n\nCaused by:\n    0: mid\n    1: low\n"},
      {Error("top", Error("mid\nmore", Error("low"))),
       "Error: top\n\nCaused by:\n    0: mid\n       more\n    1: low\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.report(), c.want);

  // Numbers are right-aligned in five places.
  Error deep("c11");
  // Wrapping runs from c10 down to c0, so each cause's name matches its number in the report:
  // twelve causes, 0 to 11, below "top". That takes the numbering into two digits, where the
  // padding changes.
  for (int i = 10; i >= 0; --i) deep = std::move(deep).context("c" + std::to_string(i));
  deep = std::move(deep).context("top");
  const std::string report = deep.report();
  EXPECT_NE(report.find("\n    9: c9\n   10: c10\n   11: c11\n"), std::string::npos) << report;
  EXPECT_TRUE(report.starts_with("Error: top\n\nCaused by:\n    0: c0\n")) << report;
}

TEST(ErrorReport, ContextPutsTheNewMessageOnTop) {
  Error e = Error("low").context("mid").context("top");
  EXPECT_EQ(e.message(), "top");
  // The causes run from the outermost to the innermost and leave out the message itself.
  EXPECT_EQ(e.causes(), (std::vector<std::string>{"mid", "low"}));
  EXPECT_EQ(Error::from_errno(ENOENT).message(), "No such file or directory (os error 2)");
}

// ---- the query errors that replies are chosen by ----

// Their texts, and their kinds recognised however much context was put on
// them on the way up.
struct Typed {
  // The expected name, also used to label failures; debug_constant below is the value checked
  // against it.
  const char* debug;
  std::string_view debug_constant;
  Error error;
  std::string display;
  ErrorKind kind;
};

std::vector<Typed> typed() {
  return {
      {"Cancelled", Cancelled::kDebug, Cancelled::into_error(), "cancelled", ErrorKind::cancelled},
      {"Restricted", Restricted::kDebug, Restricted::into_error(), "found an event the connection may not see",
       ErrorKind::restricted},
      {"TooExpensive", TooExpensive::kDebug, TooExpensive::into_error(), "too expensive to count",
       ErrorKind::too_expensive},
  };
}

// Asks the type that belongs to the kind; kinds without such a check here give false. With no
// default label, a compiler that warns about unhandled enumerators can point here when a kind is
// added.
bool recognised_as(const Error& e, ErrorKind k) {
  switch (k) {
    case ErrorKind::cancelled:
      return Cancelled::is(e);
    case ErrorKind::restricted:
      return Restricted::is(e);
    case ErrorKind::too_expensive:
      return TooExpensive::is(e);
    case ErrorKind::negentropy:
      return NegentropyError::is(e);
    case ErrorKind::other:
    case ErrorKind::writer_gone:
    case ErrorKind::writer_dropped:
    case ErrorKind::writer_stopped:
    case ErrorKind::shutting_down:
    case ErrorKind::store_failed:
      break;
  }
  return false;
}

TEST(QueryErrors, DisplayTextsAreExact) {
  for (const Typed& t : typed()) {
    SCOPED_TRACE(t.debug);
    EXPECT_EQ(t.error.message(), t.display);
    EXPECT_EQ(t.debug_constant, t.debug);
    EXPECT_EQ(t.error.report(), "Error: " + t.display + "\n");
  }
}

// Passed up through code that adds context and returns it as a result.
Result<int> failing_count(const Error& cause) { return Error("counting the filter", Error(cause)); }
// failing_count returns an error each time, so the last line is not reached. The error gains one
// context there and a second here, which puts two messages above the typed one.
Result<std::string> failing_reply(const Error& cause) {
  auto n = failing_count(cause);
  if (!n) return std::move(n).error().context("answering COUNT \"q\"");
  return std::string("unreachable");
}

TEST(QueryErrors, KindsAreRecognisedThroughChainsOfContext) {
  for (const Typed& t : typed()) {
    SCOPED_TRACE(t.debug);
    Result<std::string> r = failing_reply(t.error);
    ASSERT_FALSE(r.ok());
    const Error& e = r.error();
    EXPECT_EQ(e.kind(), t.kind);
    // Just one of the three may answer yes, so this also catches a type that claims another's
    // errors.
    for (ErrorKind other : {ErrorKind::cancelled, ErrorKind::restricted, ErrorKind::too_expensive})
      EXPECT_EQ(recognised_as(e, other), other == t.kind);
    // The texts stay as they are, the typed one at the bottom.
    EXPECT_EQ(e.chain(), (std::vector<std::string>{"answering COUNT \"q\"", "counting the filter", t.display}));
  }
}

// An error built from the same words has the kind "other", with or without context. Code that
// chooses a reply must therefore get its error from into_error, not from a matching message.
TEST(QueryErrors, TheTextAloneIsNotTheKind) {
  for (const Typed& t : typed()) {
    SCOPED_TRACE(t.debug);
    Error plain(t.display);
    EXPECT_EQ(plain.kind(), ErrorKind::other);
    EXPECT_FALSE(recognised_as(plain, t.kind));
    EXPECT_FALSE(recognised_as(std::move(plain).context("wrapped"), t.kind));
  }
  EXPECT_EQ(Error::from_errno(5).kind(), ErrorKind::other);
}

// ---- Unicode ----

TEST(Unicode, LowercaseMapsEachCharacterOnItsOwn) {
  struct Case {
    std::string in, want;
  };
  // The length in bytes can change either way: İ grows from two bytes to three, and ẞ shrinks from
  // three to two.
  const Case cases[] = {
      {"NSFW", "nsfw"},
      {"already lower 123", "already lower 123"},
      {"\xC3\x84PFEL", "\xC3\xA4pfel"},                  // Ä
      {"\xC4\xB0", "i\xCC\x87"},                          // İ: full mapping, two characters
      {"\xCE\x91\xCE\xA3", "\xCE\xB1\xCF\x83"},           // ΑΣ: no final-sigma context
      {"\xE1\xBA\x9E", "\xC3\x9F"},                       // ẞ
      {"\xC7\x85", "\xC7\x86"},                           // ǅ (title case)
      {"\xD0\x9F\xD0\xA0\xD0\x98", "\xD0\xBF\xD1\x80\xD0\xB8"},  // ПРИ
      {"\xFF" "AB", "\xFF" "ab"},                         // invalid bytes kept
  };
  for (const auto& c : cases) EXPECT_EQ(unicode_lowercase(c.in), c.want) << c.in;
}

TEST(UnicodeWhiteSpace, TrimsAndFindsWhiteSpaceInUtf8Text) {
  struct Case {
    std::string in, trimmed;
    bool has;
  };
  // The flag is about the whole input, not the trimmed text: " \t\nabc\r\f\v" trims to "abc" but
  // still counts as having white space. White space inside the text is kept, and text made of
  // nothing else trims to empty.
  const Case cases[] = {
      {"", "", false},
      {"abc", "abc", false},
      {" \t\nabc\r\f\v", "abc", true},
      {"\xC2\xA0" "a b\xE3\x80\x80", "a b", true},         // no-break space, ideographic space
      {"\xE2\x80\xA8x\xC2\x85", "x", true},             // line separator, next line
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx", false},       // zero-width space is no White_Space
      {"\xE1\x9A\x80\xE2\x81\x9F", "", true},          // ogham space, medium mathematical space
      {"\xFF \xFF", "\xFF \xFF", true},                  // invalid bytes are kept, never white
      {" \xC3", "\xC3", true},                            // a cut-off sequence at the end
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_unicode_white_space(c.in), c.trimmed) << c.in;
    EXPECT_EQ(has_unicode_white_space(c.in), c.has) << c.in;
  }
}

// ---- the nsfw list ----
// The list is process-wide and set once, so each case runs in a child process of its own.

void check_or_exit(bool ok, const char* what) {
  // The parent sees only how the child ended, so a failed check has to end it with status 1; a
  // failure recorded by the test library in the child would not reach the parent.
  if (!ok) {
    std::fprintf(stderr, "failed: %s\n", what);
    std::exit(1);
  }
}

// Seven inputs become five: "Sex", "sex" and "SEX" fold into one. The order is by unsigned bytes,
// so "porn" comes before "porno", and "ärger", which starts with C3, comes after the ASCII words.
void set_then_read() {
  check_or_exit(bool(set_nsfw_hashtags({"Sex", "sex", "Porno", "porn", "\xC3\x84rger", "SEX", "Cock"})), "the set");
  const std::vector<std::string> want = {"cock", "porn", "porno", "sex", "\xC3\xA4rger"};
  check_or_exit(nsfw_hashtags() == want, "the list");
  check_or_exit(!set_nsfw_hashtags({"other"}), "a second set fails");
  check_or_exit(nsfw_hashtags() == want, "a second set changes nothing");
  check_or_exit(is_nsfw_hashtag("porno"), "porno");
  check_or_exit(is_nsfw_hashtag("\xC3\xA4rger"), "\xC3\xA4rger");
  // The lookup doesn't change case itself, so callers must pass text that is lower-cased already.
  check_or_exit(!is_nsfw_hashtag("Sex"), "only the lower-cased form is listed");
  check_or_exit(!is_nsfw_hashtag("nsfw"), "the default is gone");
  check_or_exit(!is_nsfw_hashtag("other"), "other");
  // The death test needs the process to exit; just returning would count as a failure.
  std::exit(0);
}

void read_unset() {
  auto sorted = default_nsfw_hashtags();
  // Checked before the sort below, because the default list has an order of its own that differs
  // from the one nsfw_hashtags returns.
  check_or_exit(sorted.size() == 19 && sorted.front() == "nsfw" && sorted.back() == "loli", "default order");
  std::sort(sorted.begin(), sorted.end());
  // This first read settles the list on the default, and that is what makes the set further down
  // fail.
  check_or_exit(nsfw_hashtags() == sorted, "sorted default");
  check_or_exit(is_nsfw_hashtag("nsfw") && is_nsfw_hashtag("loli"), "lookups");
  Status late = set_nsfw_hashtags({"other"});
  check_or_exit(!late, "a set after a read fails");
  check_or_exit(late.error().message() == "the nsfw hashtags can't be set: they were set or read already",
                "the error says why");
  check_or_exit(nsfw_hashtags() == sorted, "set after the default changes nothing");
  std::exit(0);
}

TEST(NsfwHashtags, SetOnceLowercasedSortedAndDeduplicatedAndASecondSetFails) {
  EXPECT_EXIT(set_then_read(), testing::ExitedWithCode(0), "");
}

TEST(NsfwHashtags, NeverSetGivesTheDefaultSortedAndALateSetFails) {
  EXPECT_EXIT(read_unset(), testing::ExitedWithCode(0), "");
}

// A directory sync that can't be done is reported, never taken for done.
TEST(FileSync, SyncingADirectoryReportsWhatFails) {
  // A writable array, not a pointer to a literal, because mkdtemp writes the name it chose over
  // the X's.
  char tmpl[] = "/tmp/kavro-sync-XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl));
  const std::string dir = tmpl, file = dir + "/file";
  std::FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_TRUE(f);
  std::fclose(f);
  // The result is 0 or the errno value itself, not -1 with errno set. A regular file is refused
  // with ENOTDIR instead of being synced in the directory's place.
  EXPECT_EQ(sync_directory(dir), 0);
  EXPECT_EQ(sync_directory(dir + "/missing"), ENOENT);
  EXPECT_EQ(sync_directory(file), ENOTDIR);
  EXPECT_EQ(fsync_retry(-1), EBADF);
  // The file goes first, since rmdir removes only empty directories.
  std::remove(file.c_str());
  ::rmdir(dir.c_str());
}

TEST(Text, DurationsHaveOneDecimalAndTheirUnit) {
  // The argument is in nanoseconds, and the largest unit that gives at least 1 is used: 1500 ns is
  // 1.5 µs. A zero decimal is still written, as in "10.0s".
  EXPECT_EQ(duration_text(12'300'000'000), "12.3s");
  EXPECT_EQ(duration_text(850'200'000), "850.2ms");
  EXPECT_EQ(duration_text(10'000'000'000), "10.0s");
  EXPECT_EQ(duration_text(1500), "1.5µs");
}

TEST(Text, WholeDurationsAreRoundedInTheirLargestUnit) {
  // The second argument is the number of decimals. With none, 12.6 s rounds up to 13 and 850.2 ms
  // down to 850, while 999 stays below the next unit and remains in nanoseconds.
  EXPECT_EQ(duration_text(12'600'000'000, 0), "13s");
  EXPECT_EQ(duration_text(850'200'000, 0), "850ms");
  EXPECT_EQ(duration_text(999, 0), "999ns");
  EXPECT_EQ(duration_text(0, 0), "0ns");
}

// ---- the spinning reader-writer lock ----

// Writers take the lock back to back, as the memtable's publishing does, with
// readers and try-lockers among them: a reader never sees a half-made
// change, and every write lands. Holds long enough that waiters spin, and some
// past the spin, so that they sleep too.
TEST(SpinSharedMutex, ReadersNeverSeeAHalfMadeChangeAndNoWriteIsLost) {
  SpinSharedMutex mu;
  // Plain integers on purpose of the test: the lock alone orders access to them, so they may be
  // touched only while it is held.
  uint64_t a = 0, b = 0;  // equal whenever the lock is free
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> torn{0}, reads{0};
  // Each reader has taken its first turn before the writers begin: on a
  // loaded machine they could otherwise all finish before a reader ran.
  std::atomic<int> readers_in{0};
  constexpr int kWriters = 2, kReaders = 3, kRounds = 3000;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      while (readers_in.load() < kReaders) std::this_thread::yield();
      // The sleep falls between the two increments, while a is one ahead of b, so a reader let in
      // too early would see them differ. Writer 0 sleeps at rounds 0, 500 and so on up to 2500,
      // and writer 1 one round later each time: six sleeps each.
      for (int i = 0; i < kRounds; ++i) {
        std::unique_lock lock(mu);
        ++a;
        // Now and then a hold longer than the spin.
        if (i % 500 == w) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++b;
      }
    });
  for (int r = 0; r < kReaders; ++r)
    threads.emplace_back([&, r] {
      // The first pass runs whatever stop says, so each reader takes at least one turn.
      for (bool first = true; first || !stop.load(); first = false) {
        if (r == 2) {
          // A failed try leaves the lock unowned, and then a and b must not be read. The turn
          // counts all the same, so the writers' start doesn't depend on a try succeeding. These
          // turns are not added to reads.
          std::unique_lock lock(mu, std::try_to_lock);
          if (lock.owns_lock() && a != b) torn.fetch_add(1);
        } else {
          std::shared_lock lock(mu);
          if (a != b) torn.fetch_add(1);
          reads.fetch_add(1);
        }
        // Counted once per reader, after its lock is released; the writers wait until this reaches
        // three.
        if (first) readers_in.fetch_add(1);
      }
    });
  // The writers must be joined before stop is set, so that readers stay active throughout the
  // writing. The readers loop until they see stop, so joining them before that would wait forever.
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  stop = true;
  for (size_t i = kWriters; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(torn.load(), 0u);
  EXPECT_GT(reads.load(), 0u);
  std::shared_lock lock(mu);
  // 2 writers of 3000 rounds make 6000. Two writers inside at once could overwrite each other's
  // increment and leave the total short.
  EXPECT_EQ(a, uint64_t{kWriters} * kRounds);
  EXPECT_EQ(b, a);
}

}  // namespace
}  // namespace kavro
