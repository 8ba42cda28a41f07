/*
 * Runs the default analyzers over fixed texts and compares each token's text, byte offsets and
 * position in one string. Other tests pin down what is shared: a new stream resets its analyzer's
 * token, a copied analyzer has its own, and copied managers see each other's registrations. The
 * last one compares English stems with those a Python script gives for a system word list, and
 * needs both of them to be present.
 */
#include "skarvel/src/tokenizer/text_analyzer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "skarvel/src/tokenizer/tokenizer_manager.h"
#include "support/node_script.h"
#include "support/python_script.h"

namespace skarvel {
namespace {

// "text@from-to#position" per token.
std::string tokens(std::string_view analyzer, std::string_view text) {
  // Takes the analyzer from a new default manager per call, so one case can't affect the next. An
  // unknown name is recorded as a failure and gives the empty string.
  auto a = TokenizerManager::with_defaults().get(analyzer);
  EXPECT_TRUE(a.has_value()) << analyzer;
  if (!a) return "";
  std::string out;
  auto stream = a->token_stream(text);
  stream->for_each([&](const Token& t) {
    EXPECT_EQ(t.position_length, 1u);
    out += fmt::format("{}{}@{}-{}#{}", out.empty() ? "" : " ", t.text, t.offset_from, t.offset_to, t.position);
  });
  return out;
}

TEST(TextAnalyzers, TheDefaultAnalyzersCutAndFilterAsSpecified) {
  // The default analyzer drops tokens of 40 bytes or more. A dropped token still uses up its
  // position, which is why "def" is #2 and not #1.
  const std::string forty(40, 'x');
  // The limit counts bytes, not characters: 20 of these two-byte letters make 40 bytes and are
  // dropped, while 19 make 38 and are kept.
  std::string two_byte_20, two_byte_19;
  for (int i = 0; i < 20; ++i) two_byte_20 += "\xc3\x89";  // É
  for (int i = 0; i < 19; ++i) two_byte_19 += "\xc3\x89";
  std::string two_byte_19_lower;
  for (int i = 0; i < 19; ++i) two_byte_19_lower += "\xc3\xa9";
  struct Case {
    std::string_view analyzer;
    std::string text, want;
  };
  const Case cases[] = {
      {"default", "Hello, World! 42x", "hello@0-5#0 world@7-12#1 42x@14-17#2"},
      {"default", "don't snake_case", "don@0-3#0 t@4-5#1 snake@6-11#2 case@12-16#3"},
      {"default", "abc " + forty + " def", "abc@0-3#0 def@45-48#2"},
      {"default", std::string(39, 'A'), std::string(39, 'a') + "@0-39#0"},
      {"default", two_byte_20, ""},
      {"default", two_byte_19, two_byte_19_lower + "@0-38#0"},
      // Omicron delta omicron sigma: no final sigma.
      {"default", "\xce\x9f\xce\x94\xce\x9f\xce\xa3", "\xce\xbf\xce\xb4\xce\xbf\xcf\x83@0-8#0"},
      {"default", "\xc4\xb0", "i\xcc\x87@0-2#0"},
      // U+00B2 is No; U+216B is Nl and lower-cases to U+217B.
      {"default", "x\xc2\xb2 \xe2\x85\xab", "x\xc2\xb2@0-3#0 \xe2\x85\xbb@4-7#1"},
      {"default", "!!! ... ---", ""},
      {"default", "", ""},
      {"en_stem", "Running runners ran easily", "run@0-7#0 runner@8-15#1 ran@16-19#2 easili@20-26#3"},
      {"whitespace", "a\xc2\xa0" "b c", "a\xc2\xa0" "b@0-4#0 c@5-6#1"},
      {"whitespace", "a\vb", "a\vb@0-3#0"},
      {"whitespace", " Hello,\tWORLD\r\n\fx ", "Hello,@1-7#0 WORLD@8-13#1 x@16-17#2"},
      {"whitespace", " \t\n\f\r ", ""},
      {"raw", "", "@0-0#0"},
      {"raw", "Ab cdef", "Ab cdef@0-7#0"},
  };
  // Offsets refer to the original text, even where lower-casing changes the length: the two-byte
  // U+0130 becomes three bytes but keeps 0-2.
  for (const Case& c : cases) EXPECT_EQ(tokens(c.analyzer, c.text), c.want) << c.analyzer << " " << c.text;
}

TEST(TextAnalyzers, AStreamStartsAfreshAndCopiesShareNoState) {
  auto a = TokenizerManager::with_defaults().get("default").value();
  auto s1 = a.token_stream("one two");
  ASSERT_TRUE(s1->advance());
  ASSERT_NE(s1->next(), nullptr);
  EXPECT_EQ(s1->token().position, 1u);
  // Both tokens have been read, so next gives null.
  EXPECT_EQ(s1->next(), nullptr);
  // A new stream resets the token.
  auto s2 = a.token_stream("three");
  // Before the first advance the position is the largest size_t, so that adding one wraps it to 0
  // for the first token.
  EXPECT_EQ(s2->token().position, static_cast<size_t>(-1));
  ASSERT_TRUE(s2->advance());
  EXPECT_EQ(s2->token().text, "three");
  EXPECT_EQ(s2->token().position, 0u);
  s2->token_mut().text = "changed";
  EXPECT_EQ(s2->token().text, "changed");
  TextAnalyzer copy = a;
  auto s3 = copy.token_stream("four");
  ASSERT_TRUE(s3->advance());
  // Had the copy shared its token with a, reading "four" would have overwritten "changed".
  EXPECT_EQ(s2->token().text, "changed");
}

TEST(TokenizerManager, RegisteringReplacesAndGetGivesCopies) {
  TokenizerManager m = TokenizerManager::with_defaults();
  // Copied before the registration below, yet it finds the new analyzer: copies of a manager share
  // one table.
  TokenizerManager shared = m;
  // A manager built without with_defaults has no analyzers, not even "default".
  EXPECT_FALSE(TokenizerManager().get("default"));
  EXPECT_FALSE(m.get("nope"));
  m.register_analyzer("default", TextAnalyzer::of(RawTokenizer()));
  auto a = shared.get("default");
  ASSERT_TRUE(a);
  auto s = a->token_stream("Hello World");
  ASSERT_TRUE(s->advance());
  EXPECT_EQ(s->token().text, "Hello World");
  // Analyzers taken by several threads tokenize on their own.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&m] {
      // Every round fetches its own analyzer, so what the threads share is the manager's table. An
      // ASSERT that fails here ends this thread's lambda, not the test.
      for (int i = 0; i < 50; ++i) {
        auto stem = m.get("en_stem").value();
        auto st = stem.token_stream("connections connected");
        ASSERT_TRUE(st->advance());
        EXPECT_EQ(st->token().text, "connect");
      }
    });
  // Joined before m, which the lambdas hold by reference, goes out of scope.
  for (auto& t : threads) t.join();
}

TEST(TextAnalyzers, EnglishStemsMatchAnotherSnowballImplementationOverAWordList) {
  const std::string words = "/usr/share/dict/american-english";
  if (!std::filesystem::exists(words)) {
    // On CI a missing word list is a failure, so the comparison can't drop out unnoticed;
    // elsewhere the test is skipped.
    if (kavro::test::on_ci()) FAIL() << words << " is missing (wamerican)";
    GTEST_SKIP() << words << " is missing (wamerican)";
  }
  const auto run = kavro::test::run_python_script("snowballstemmer", "../skarvel/tests/tokenizer/stem_reference.py",
                                                  "'" + words + "'");
  KAVRO_REQUIRE_SCRIPT_RAN(run);
  ASSERT_EQ(run.status, 0);
  auto stem = TokenizerManager::with_defaults().get("en_stem").value();
  std::istringstream lines(run.out);
  std::string word, want;
  size_t n = 0, differ = 0;
  // The script's output is read as pairs of a word and its expected stem, separated by white
  // space.
  while (lines >> word >> want) {
    auto s = stem.token_stream(word);
    ASSERT_TRUE(s->advance()) << word;
    // Counts every difference but prints the first ten, so that a broken stemmer doesn't flood the
    // log.
    if (s->token().text != want && ++differ <= 10) ADD_FAILURE() << word << ": " << s->token().text << " != " << want;
    // A listed word must give exactly one token; one that the tokenizer cuts in two fails here.
    EXPECT_FALSE(s->advance());
    ++n;
  }
  // Guards against an empty or cut-short output, which would otherwise pass with no differences.
  EXPECT_GT(n, 50000u);
  EXPECT_EQ(differ, 0u);
}

}  // namespace
}  // namespace skarvel
