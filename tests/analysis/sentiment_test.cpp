/*
 * Pins the sentiment scorer to exact numbers, first on hand-picked texts and then on thousands of
 * seeded texts scored by a Python process. Many tests go through two tables built once per
 * process, the analyzer's and the letter-case one, which is why the test that counts those builds
 * has to run before the others. The loader tests build their own tables from short texts instead.
 * For the Python comparisons, run_reference runs the script and collects its output, for_each_line
 * cuts that into records, and the test works out the same values in C++ and compares them.
 */
#include "analysis/sentiment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "analysis/sentiment_tables.h"
#include "support/node_script.h"
#include "support/seed.h"
#include "support/paths.h"

namespace kavro {
namespace {

// ---------------------------------------------------------------------------
// First use. Kept first in the file: it has to be the process's first caller.

TEST(SentimentFirstUse, SixteenThreadsCallingFirstAtOnceBuildTheTablesOnceAndAgree) {
  // A non-zero count here means that something has already built the tables, as can happen under
  // --gtest_shuffle or in the second round of --gtest_repeat. ASSERT ends the test at once,
  // because a first use cannot be had again in the same process.
  ASSERT_EQ(SentimentAnalyzer::builds(), 0) << "this test must run first in its process";
  ASSERT_EQ(CaseTables::builds(), 0);
  const std::vector<std::string> texts = {"good", "VERY good!!", "good but bad", "ΟΔΟΣ 😀", "not bad at all"};
  constexpr int kThreads = 16;
  // Sized before a thread starts: thread t appends to scores[t] alone and the outer vector does
  // not grow, so no lock is needed.
  std::vector<std::vector<double>> scores(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs. The
    // references stay good because the threads are joined before the locals go away.
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      // Spins until all sixteen threads have counted themselves in, so that their first calls fall
      // close together. Without this the first thread could finish the build before the last one
      // was even created, and the race would not be exercised.
      while (ready.load() < kThreads) {
      }
      for (const auto& text : texts) scores[t].push_back(SentimentAnalyzer::compound_score(text));
    });
  }
  for (auto& th : threads) th.join();
  // Sixteen threads with five texts make 80 calls, and still each count may have moved by one.
  EXPECT_EQ(SentimentAnalyzer::builds(), 1);
  EXPECT_EQ(CaseTables::builds(), 1);
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(scores[t], scores[0]) << "thread " << t;
  // Agreement would also hold if the threads were all wrong in the same way, so one score is
  // pinned: 1.9 for "good" gives 1.9 / sqrt(1.9 * 1.9 + 15) = 0.4404.
  EXPECT_EQ(scores[0][0], 0.4404);
}

// ---------------------------------------------------------------------------
// Scores

struct ScoreCase {
  std::string_view text;
  double compound;
  // Printed when the case fails; it names the rule that the expected number depends on.
  std::string_view why;
};

// Compared as exact doubles: the result is the decimal nearest the exact
// value, read back, so equal decimals are equal doubles.
TEST(SentimentScore, ThePartsValuesComeOutExactly) {
  // A sum s becomes s / sqrt(s * s + 15). "not good": 1.9 * -0.74 = -1.406 gives -0.3412. "never
  // so good": the booster "so" lifts 1.9 to 2.193, times 1.25 is 2.741, which gives 0.5777. "good
  // but bad": 1.9 * 0.5 - 2.5 * 1.5 = -2.8 gives -0.5859. "fav but wp": 2.0 is halved to 1.0, then
  // the 1.0 of position 2 is looked up by value, found at position 0 and halved there, so 0.5 +
  // 1.0 = 1.5 gives 0.3612.
  const ScoreCase cases[] = {
      {"", 0.0, "empty"},
      {" \t\n\u3000 ", 0.0, "white space only"},
      {"the cat sat", 0.0, "no lexicon word"},
      {"good", 0.4404, "one word"},
      {"not good", -0.3412, "negation"},
      {"no good", -0.3412, "\"no\" counts 0.0 before a lexicon word and negates it"},
      {"hate", -0.5719, "negative word"},
      {"GOOD food", 0.5622, "all-caps emphasis beside a word that is not all caps"},
      {"GOOD", 0.4404, "no emphasis when every token is all caps"},
      {"very good", 0.4927, "booster"},
      {"VERY good", 0.6028, "all-caps booster adds 0.733 to its scalar"},
      {"good!!!", 0.5826, "punctuation stripped from the token, three marks"},
      {"good!!!!!!", 0.6209, "six marks count as four"},
      {"good?", 0.4404, "a single question mark adds nothing"},
      {"is it good??", 0.5040, "two question marks"},
      {"good????", 0.5940, "four or more question marks add 0.96"},
      {"never so good", 0.5777, "\"never so\" multiplies by 1.25"},
      {"good but bad", -0.5859, "halved before \"but\", raised by half after"},
      {"this is the shit", 0.6124, "special case \"the shit\" (3, integer) for a word with three before it"},
      {"the shit", -0.5574, "no special case without three tokens before"},
      {"fav but wp", 0.3612, "valences 2.0, 0, 1.0: the 1.0 halves position 0 again, position 2 keeps 1.0"},
      {":)", 0.4588, "an emoticon stays a token"},
      {":-(", -0.3612, "an emoticon stays a token"},
      {"(good)", 0.4404, "punctuation stripped around a word"},
      {"good😀", 0.6597, "U+1F600 becomes \" grinning face\" after a letter"},
      {"good 😀", 0.6597, "no second space after a space"},
      {"😀😀", 0.6124, "two descriptions one space apart"},
      {"good 🇺🇸", 0.4404, "a flag (two code points) is not replaced"},
      {"ΟΔΟΣ", 0.0, "upper-case Greek is safe"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SentimentAnalyzer::compound_score(c.text), c.compound) << "'" << c.text << "': " << c.why;
  }
}

// Python's round(x, 4) on the same doubles: the exact binary value of 0.00035
// lies below the tie, 0.03125 is a tie, and rounding x * 1e4 would give
// 0.0004 and 0.0313.
TEST(SentimentScore, RoundsOnceFromTheExactBinaryValueWithTiesToEven) {
  // 4.9999999999999996e-05 is the double just below 5e-05, so it falls short of the tie and goes
  // to 0.0. The pair 0.03125 and -0.03125 has ties handled alike on both sides of zero: 312.5
  // ten-thousandths go to the even 312.
  const std::pair<double, double> cases[] = {
      {0.00035, 0.0003}, {0.03125, 0.0312}, {-0.03125, -0.0312}, {4.9999999999999996e-05, 0.0},
      {0.44045, 0.4405}, {0.99995, 1.0},    {0.12345, 0.1235},   {-1.0, -1.0}};
  for (const auto& [x, want] : cases) EXPECT_EQ(round_to_four_decimals(x), want) << x;
  // 0.0 and -0.0 compare equal, so EXPECT_EQ cannot see this sign.
  EXPECT_TRUE(std::signbit(round_to_four_decimals(-4e-05))) << "-0.0, as Python gives";
}

TEST(SentimentScore, IllFormedUtf8BytesAreCharactersNoTableHolds) {
  // "good\xe0\x80\xa0" "bad" is written in two pieces because a hex escape takes all the hex
  // digits after it, and b, a and d would join \xa0. Its 0.0 shows that the token stayed whole:
  // split into "good" and "bad" it would sum to 1.9 - 2.5 = -0.6 and score -0.1531.
  const ScoreCase cases[] = {
      {"good \xff", 0.4404, "a stray byte is a token without valence"},
      {"\xc3", 0.0, "a cut-off sequence alone"},
      {"good \xf0\x9f\x98", 0.4404, "a cut-off emoji at the end is not the emoji"},
      {"good \xed\xa0\x80", 0.4404, "an encoded surrogate"},
      {"good \xc0\xa1", 0.4404, "an overlong \"!\" is no exclamation mark"},
      {"good\xe0\x80\xa0" "bad", 0.0, "an overlong space does not split the token"},
      {"\x80\x80" "good\xbf", 0.0, "continuation bytes stay in the token"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SentimentAnalyzer::compound_score(c.text), c.compound) << c.why;
  }
  // E9 opens a three-byte sequence, but a space follows instead of a continuation byte. A decoder
  // that swallowed the space as part of the sequence would return one token here, not two.
  const auto tokens = sentiment_tokens("caf\xe9 ok\xc3", CaseTables::instance());
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[0], "caf\xe9") << "an ill-formed byte comes back as that byte";
  EXPECT_EQ(tokens[1], "ok\xc3");
}

// ---------------------------------------------------------------------------
// The reference: VADER 3.3.2's own implementation under python3

// Runs tests/sentiment/vader_reference.py with the arguments; its standard error
// goes to the test's.
test::ScriptRun run_reference(const std::string& args) {
  // Trouble is reported through the result and not by a failure: unavailable is filled when there
  // is no interpreter, otherwise status tells how the script ended. Callers look at both before
  // they read out.
  test::ScriptRun run;
  const std::string python = std::string(KAVRO_PYTHON3).empty() ? "python3" : KAVRO_PYTHON3;
  // Asked beforehand so that a missing interpreter can be told from a script that failed; through
  // popen both would show up as a non-zero status.
  if (std::system(("command -v '" + python + "' >/dev/null 2>&1").c_str()) != 0) {
    run.unavailable = python + " is not installed";
    return run;
  }
  // args enters the shell line as it stands, so callers put their own quotes around paths.
  const std::string cmd =
      "'" + python + "' '" + test::source_dir() + "/tests/sentiment/vader_reference.py' " + args;
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) return run;
  // The output is read to its end before pclose, since closing the pipe early would cut the script
  // off in the middle of writing. Appending by length keeps NUL bytes.
  char buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) run.out.append(buf, n);
  // This is a wait status and not the plain exit code, but zero still means a normal exit with
  // code 0, which is what the callers test for.
  run.status = ::pclose(pipe);
  return run;
}

const std::string kChanges = test::source_dir() + "/tests/sentiment/unicode_14_16_case_changes.txt";

// Hands f the lines without their newlines. Empty lines are passed on, and so is a last line that
// has no newline, but a final newline makes no extra line: "a\n\nb\n" gives "a", "" and "b". The
// views point into text, which must stay alive during the call.
template <typename F>
void for_each_line(std::string_view text, F f) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    f(text.substr(0, nl));
    // Has to come before remove_prefix: npos + 1 wraps to 0, so nothing would be removed and the
    // loop would not end.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// The corpus texts travel as hex because they can hold tabs and line ends, which separate the
// fields and records of the output. "c3a9" becomes the two bytes C3 A9; an odd last digit is
// dropped by the i + 1 bound.
std::string unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    unsigned v = 0;
    std::from_chars(hex.data() + i, hex.data() + i + 2, v, 16);
    out += static_cast<char>(v);
  }
  return out;
}

// Texts of lexicon words, boosters, negations, "but", "least", "kind of",
// special phrases, all caps, marks, emoji, punctuation around words and white
// space of every kind; those holding a code point whose case properties
// changed after Unicode 14.0.0 (the reference's) are left out.
TEST(SentimentReference, EveryCompoundOfASeededCorpusEqualsVaderReferenceImplementations) {
  const uint64_t seed = test::test_seed();
  // Adds the seed to the failures below, so that a failing corpus can be generated again.
  SCOPED_TRACE("KAVRO_SEED=" + std::to_string(seed));
  constexpr int kTexts = 20000;
  const auto run = run_reference("corpus '" + test::beside_executable(KAVRO_VADER_REL) + "' '" + kChanges + "' " +
                                 std::to_string(seed) + " " + std::to_string(kTexts));
  KAVRO_REQUIRE_SCRIPT_RAN(run);
  ASSERT_EQ(run.status, 0) << "the reference harness failed";
  int texts = 0, wrong = 0;
  // An ASSERT in here returns from the lambda and not from the test, so a malformed line is
  // reported and the next one is still read. It is then missing from texts, which the count at the
  // end shows.
  for_each_line(run.out, [&](std::string_view line) {
    if (line.empty()) return;
    const size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string_view::npos) << line;
    const std::string text = unhex(line.substr(0, tab));
    const std::string_view want_text = line.substr(tab + 1);
    double want = 0;
    ASSERT_EQ(std::from_chars(want_text.data(), want_text.data() + want_text.size(), want).ec, std::errc())
        << line;
    ++texts;
    const double got = SentimentAnalyzer::compound_score(text);
    // The sign is compared separately because -0.0 equals 0.0. All mismatches are counted but no
    // more than twenty are printed.
    if (got != want || std::signbit(got) != std::signbit(want)) {
      if (++wrong <= 20) ADD_FAILURE() << "'" << text << "': " << got << ", the reference " << want_text;
    }
  });
  // Without this check a script that printed nothing would give no mismatches, and the test would
  // pass.
  EXPECT_EQ(texts, kTexts);
  EXPECT_EQ(wrong, 0) << "of " << texts << " texts";
}

// ---------------------------------------------------------------------------
// Tables

std::string with_crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

TEST(SentimentTables, LexiconsLoadAlikeWithLfAndCrLfLineEnds) {
  const std::string_view lexicon = embedded::vader_lexicon(), emoji = embedded::emoji_utf8_lexicon();
  // with_crlf puts a CR before each LF without looking at what is already there, so a text that
  // had CRLF ends would turn into CR CR LF and the comparison would test something else.
  ASSERT_EQ(lexicon.find('\r'), std::string_view::npos) << "the published files end lines in LF";
  const SentimentAnalyzer lf = load_sentiment_tables(booster_and_special_text(), lexicon, emoji);
  // The strings made by with_crlf die at the end of this statement while crlf is used further
  // down, so the loaded tables must own their keys and values and keep no views into the text.
  const SentimentAnalyzer crlf =
      load_sentiment_tables(with_crlf(booster_and_special_text()), with_crlf(lexicon), with_crlf(emoji));
  EXPECT_EQ(lf.tables().lexicon, crlf.tables().lexicon);
  EXPECT_EQ(lf.tables().emoji, crlf.tables().emoji);
  EXPECT_EQ(lf.tables().boosters, crlf.tables().boosters);
  EXPECT_EQ(lf.tables().specials, crlf.tables().specials);
  EXPECT_EQ(lf.tables().lexicon, SentimentAnalyzer::instance().tables().lexicon);
  for (std::string_view text : {"good", "VERY good but 😀 kind of bad!!", "this is the shit"}) {
    EXPECT_EQ(lf.score(text), crlf.score(text)) << text;
  }
}

TEST(SentimentTables, ThePublishedLexiconsLoadAsThePartCounts) {
  const SentimentTables& t = SentimentAnalyzer::instance().tables();
  // A word that occurs twice takes one entry, so the table holds 7506.
  EXPECT_EQ(t.lexicon.size(), 7520u - 14) << "7,520 rows, fourteen words twice";
  const std::pair<std::string_view, double> words[] = {
      {"$:", -1.5}, {"good", 1.9}, {"hate", -2.7}, {"great", 3.1}, {"no", -1.2}, {"kind", 2.4},
      {"doubt", -1.5}, {"}:-)", 0.3}, {"lol", 1.8}, {"d:", 1.2}, {":D", 2.3}, {"fed up", -1.8}};
  for (const auto& [w, v] : words) {
    const auto it = t.lexicon.find(std::string(w));
    ASSERT_NE(it, t.lexicon.end()) << w;
    EXPECT_EQ(it->second, v) << w << " (the later row wins)";
  }
  EXPECT_EQ(t.emoji.size(), 1212u) << "only the rows of one code point";
  EXPECT_EQ(t.emoji.at(U'\U0001F600'), U"grinning face");
  EXPECT_EQ(t.emoji.at(U'\U0001F601'), U"beaming face with smiling eyes");
  EXPECT_EQ(t.boosters.size(), 84u);
  EXPECT_EQ(t.boosters.at("kind of"), -0.293);
  EXPECT_EQ(t.boosters.at("very"), 0.293);
  EXPECT_EQ(t.specials.size(), 9u);
  // 3 and 3.0 are the same double, so the kind beside the value is what records how the number was
  // written; these comparisons cover both.
  EXPECT_EQ(t.specials.at("the shit"), (SpecialCase{3, ValenceKind::kInteger}));
  EXPECT_EQ(t.specials.at("yeah right"), (SpecialCase{-2, ValenceKind::kInteger}));
  EXPECT_EQ(t.specials.at("bus stop"), (SpecialCase{0.0, ValenceKind::kReal}));
  EXPECT_EQ(t.specials.at("beating heart"), (SpecialCase{3.5, ValenceKind::kReal}));
}

TEST(SentimentTables, RowsThatDoNotParseAreSkippedAndALaterRowWins) {
  // Boosters: a fourth column is ignored, and rows with no value, a value that is no number or an
  // unknown first column are dropped, which leaves "very", where 0.25 replaces 0.5. Lexicon: white
  // space around the word goes, no-break space included, so "spaced" is stored bare. Emoji: the
  // first column must be one well-formed code point and a description must follow, so "ab", the
  // byte FF and the lone U+1F601 leave no entry.
  const SentimentAnalyzer a = load_sentiment_tables(
      "# comment\n\nbooster\tvery\t0.5\tignored\nbooster\tshort\nbooster\tbad\tx\nother\tk\t1\n"
      "special\tsome phrase\t3\nspecial\tother phrase\t3.0\nbooster\tvery\t0.25\n",
      "nice\t1.5\t0.4\t[1, 2]\n\u00a0 spaced\t-2\t0.1 \r\nnotab\nbad\tx\t0\n\n\t\t\nnice\t2.5\t0\n",
      "\U0001F600\tgrin\tmore\nab\ttwo code points\n\xff\till-formed\n\U0001F601\n\U0001F600\tlater\n");
  const SentimentTables& t = a.tables();
  EXPECT_EQ(t.boosters, (absl::flat_hash_map<std::string, double>{{"very", 0.25}}));
  EXPECT_EQ(t.specials, (absl::flat_hash_map<std::string, SpecialCase>{
                            {"some phrase", {3, ValenceKind::kInteger}}, {"other phrase", {3, ValenceKind::kReal}}}));
  EXPECT_EQ(t.lexicon, (absl::flat_hash_map<std::string, double>{{"nice", 2.5}, {"spaced", -2}}));
  EXPECT_EQ(t.emoji, (absl::flat_hash_map<char32_t, std::u32string>{{U'\U0001F600', U"later"}}));
}

// The Part's table of the embedded Unicode 16.0.0 case text.
TEST(CaseTables, EmbeddedTablesHaveThePartsRowsAndCodePointsPerKind) {
  const CaseTables& t = CaseTables::instance();
  struct Row {
    CaseTables::Kind kind;
    size_t rows, code_points;
  };
  const Row rows[] = {{CaseTables::Kind::kIsUpperFalse, 675, 2600},
                      {CaseTables::Kind::kIsUpperCased, 656, 1978},
                      {CaseTables::Kind::kCased, 152, 4311},
                      {CaseTables::Kind::kCaseIgnorable, 452, 2749}};
  for (const auto& r : rows) {
    size_t cps = 0;
    // Both ends belong to the range, hence the + 1: U+0041 to U+005A would count as 26.
    for (const CodeRange& range : t.ranges(r.kind)) cps += range.last - range.first + 1;
    EXPECT_EQ(t.ranges(r.kind).size(), r.rows) << static_cast<int>(r.kind);
    EXPECT_EQ(cps, r.code_points) << static_cast<int>(r.kind);
  }
  EXPECT_EQ(t.lower_rows(), 1460u);

  EXPECT_EQ(t.lower_row(U'A'), U"a");
  EXPECT_EQ(t.lower_row(U'\u0130'), U"i\u0307") << "the one unconditional special casing";
  // The row holds the ordinary small sigma. The final form U+03C2 depends on the neighbours, so it
  // comes from lower() and not from this table.
  EXPECT_EQ(t.lower_row(U'\u03A3'), U"\u03C3");
  EXPECT_EQ(t.lower_row(U'\u212A'), U"k") << "KELVIN SIGN";
  EXPECT_EQ(t.lower_row(U'\U00010D50'), U"\U00010D70") << "Garay, new in Unicode 16.0";
  // An empty result means that the code point has no row and is its own lower case.
  EXPECT_EQ(t.lower_row(U'a'), U"");
  EXPECT_EQ(t.lower_row(U'\u01C5'), U"\u01C6") << "title case lower-cases too";
  using K = CaseTables::Kind;
  // The first kind rules out all caps for a whole text, the second can make a text all caps.
  // Title-case U+01C5 is in the first and not in the second, so one such letter is enough for a
  // no.
  EXPECT_TRUE(t.contains(K::kIsUpperFalse, U'a'));
  EXPECT_TRUE(t.contains(K::kIsUpperFalse, U'\u01C5')) << "Lt";
  EXPECT_TRUE(t.contains(K::kIsUpperFalse, U'\u00AA')) << "Other_Lowercase";
  EXPECT_FALSE(t.contains(K::kIsUpperCased, U'\u01C5'));
  EXPECT_TRUE(t.contains(K::kIsUpperCased, U'\u2160')) << "ROMAN NUMERAL ONE, Other_Uppercase";
  EXPECT_TRUE(t.contains(K::kIsUpperCased, U'\U00010D50'));
  EXPECT_TRUE(t.contains(K::kCaseIgnorable, U'\'')) << "MidNumLet";
  EXPECT_TRUE(t.contains(K::kCaseIgnorable, U'\u0301'));
  EXPECT_FALSE(t.contains(K::kCased, U'\u0345')) << "Cased and Case_Ignorable: left out of cased";
  EXPECT_TRUE(t.contains(K::kCased, U'Z'));
  EXPECT_FALSE(t.contains(K::kCased, U'1'));
}

TEST(CaseTables, LowerAndIsUpperFollowTheSigmaAndAllCapsRules) {
  const CaseTables& t = CaseTables::instance();
  const std::pair<std::u32string_view, std::u32string_view> lower[] = {
      {U"ΟΔΟΣ", U"οδο\u03C2"},      // final: a cased letter before, none after
      {U"Σ", U"\u03C3"},            // nothing cased before
      {U"ΣΑ", U"\u03C3α"},          // a cased letter after
      {U"ΑΣ'", U"α\u03C2'"},        // a case-ignorable after, then the end
      {U"Α'Σ", U"α'\u03C2"},        // a case-ignorable skipped backwards
      {U"ΑΣ'Α", U"α\u03C3'α"},      // skipped forwards to a cased letter
      {U"1Σ", U"1\u03C3"},          // a digit is not cased
      {U"İyi", U"i\u0307yi"},       // two code points
      {U"GOOD", U"good"},
  };
  for (const auto& [in, want] : lower) EXPECT_EQ(t.lower(in), want);
  // All caps needs at least one upper-case character and none that is lower or title case. Digits
  // and marks neither spoil nor satisfy it: "GOOD1!" passes, "123" and the empty text do not.
  const std::pair<std::u32string_view, bool> upper[] = {
      {U"GOOD", true}, {U"GOOD1!", true}, {U"ÀÉ", true},   {U"Good", false}, {U"123", false},
      {U":)", false},  {U"ǅ", false},     {U"ⅫX", true},   {U"", false},     {U"Ǆ", true}};
  for (const auto& [in, want] : upper) EXPECT_EQ(t.is_upper(in), want) << static_cast<int>(in.empty() ? 0 : in[0]);
}

TEST(CaseTables, UnparsableRowsAreSkippedAndOverlappingRangesStillFound) {
  // The fields are hex. Dropped are a target that is no number (zz), an unknown kind, a range that
  // runs backwards (50 to 40) and one beyond U+10FFFF. The mapping of 130 has two code points. 41
  // occurs twice, so two lower rows remain.
  const CaseTables t = load_case_tables(
      "# c\nlower\t41\t61\nlower\t42\tzz\nlower\t130\t69 307\nunknown\t1\t2\ncased\t50\t40\n"
      "cased\t10\t30\ncased\t20\t25\ncased\t28\t40\ncased\t110000\t110001\nlower\t41\t62\n");
  EXPECT_EQ(t.lower_rows(), 2u);
  EXPECT_EQ(t.lower_row(U'A'), U"b") << "a later row wins";
  EXPECT_EQ(t.lower_row(U'\u0130'), U"i\u0307");
  // 10-30, 20-25 and 28-40 overlap and come out as the single range 10-40, with 40 still inside
  // and 41 outside.
  EXPECT_EQ(t.ranges(CaseTables::Kind::kCased), (std::vector<CodeRange>{{0x10, 0x40}}));
  EXPECT_TRUE(t.contains(CaseTables::Kind::kCased, 0x2F));
  EXPECT_FALSE(t.contains(CaseTables::Kind::kCased, 0x41));
}

// Python's own Unicode data (CPython's, version 14.0.0) on every code point whose
// case properties did not change up to 16.0.0: the lower-case form, and probes
// that reach Case_Ignorable, Cased, Lowercase/Lt and Uppercase through the final
// sigma and all-caps rules (see vader_reference.py).
TEST(CaseTables, AgreeWithPythonsUnicodeDataOnEveryCodePointThatDidNotChange) {
  const auto run = run_reference("case-probes '" + kChanges + "'");
  KAVRO_REQUIRE_SCRIPT_RAN(run);
  ASSERT_EQ(run.status, 0) << "the reference harness failed";
  std::map<char32_t, std::string> expected;  // code point -> "lower TAB bits", or "skip"
  for_each_line(run.out, [&](std::string_view line) {
    if (line.empty()) return;
    const size_t tab = line.find('\t');
    uint32_t cp = 0;
    std::from_chars(line.data(), line.data() + tab, cp, 16);
    expected[cp] = std::string(line.substr(tab + 1));
  });
  // Code points that the script does not list get a default expectation further down, so a cut-off
  // output is stopped here and does not turn into a flood of mismatches.
  ASSERT_GT(expected.size(), 5000u);
  const CaseTables& t = CaseTables::instance();
  // Writes code points as upper-case hex with spaces between them, the form in the script's
  // output: the lower case of U+0130 becomes "69 307".
  const auto hex = [](std::u32string_view s) {
    std::string out;
    char buf[16];
    for (char32_t c : s) {
      std::snprintf(buf, sizeof buf, "%s%X", out.empty() ? "" : " ", static_cast<unsigned>(c));
      out += buf;
    }
    return out;
  };
  int checked = 0, wrong = 0;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // Surrogates are not characters and cannot stand alone in well-formed text.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const auto it = expected.find(cp);
    if (it != expected.end() && it->second == "skip") continue;
    const std::u32string c(1, cp);
    // The capital A gives the sigma a cased letter to find. In p1 the sigma is final if c is cased
    // or is skipped as case-ignorable; in p2 it is final unless c is a cased letter that is not
    // skipped. "A" lower-cases to one code point, so the sigma of p2 is at index 1.
    const std::u32string p1 = t.lower(U"A" + c + U"Σ"), p2 = t.lower(U"AΣ" + c);
    std::string got = hex(t.lower(c)) + "\t";
    got += p1.back() == U'\u03C2' ? '1' : '0';
    got += p2[1] == U'\u03C2' ? '1' : '0';
    got += t.is_upper(U"A" + c) ? '1' : '0';
    got += t.is_upper(c) ? '1' : '0';
    // An unlisted code point should map to itself and have no case properties. It then blocks the
    // search back from the sigma (0), does not make the second sigma medial (1), leaves "A" all
    // caps (1) and is not all caps alone (0). For comparison, "B" gives 1011 and "a" gives 1000.
    const std::string want = it != expected.end() ? it->second : hex(c) + "\t0110";
    ++checked;
    if (got != want && ++wrong <= 20) ADD_FAILURE() << std::hex << "U+" << static_cast<unsigned>(cp) << ": " << got
                                                    << ", Python " << want;
  }
  EXPECT_EQ(wrong, 0) << "of " << checked << " code points";
}

// ---------------------------------------------------------------------------
// Tokens

TEST(SentimentTokens, SplitAtWhiteSpaceRunsAndStripPunctuationOnlyFromWords) {
  // Stripping is undone when two characters or fewer would be left, as VADER does: "(good)"
  // becomes "good", but "'ok'" keeps its quotes and ":)" stays whole. U+200B is not white space,
  // so it does not split the last token.
  const auto tokens = sentiment_tokens("  :) (good)\t:-(\u00a0\u2028ΟΔΟΣ\x1cİ !!! 'ok' \"hi!\"\u0085x\u200bY ",
                                       CaseTables::instance());
  const std::vector<std::pair<std::string, bool>> want = {
      {":)", false},  {"good", false}, {":-(", false}, {"οδο\u03C2", true}, {"i\u0307", true},
      {"!!!", false}, {"'ok'", false}, {"\"hi!\"", false}, {"x\u200by", false}};
  ASSERT_EQ(tokens.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(tokens[i], want[i].first) << i;
    // The flag describes the token as it was written, since the stored text is already in lower
    // case.
    EXPECT_EQ(tokens.tokens[i].all_caps, want[i].second) << i;
  }
}

}  // namespace
}  // namespace kavro
