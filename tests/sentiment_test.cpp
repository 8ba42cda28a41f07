/*
 * Exercises the compound sentiment score in two ways: sixteen threads racing to be the process's
 * first caller, then a table of texts with their exact results. The race test needs both build
 * counters at zero, so nothing in the process may score a text before it. Neither test allows a
 * tolerance, so a change in rounding fails them just as a change in a scoring rule does.
 */
#include "analysis/sentiment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "analysis/sentiment_tables.h"

namespace kavro {
namespace {

// ---------------------------------------------------------------------------
// First use. Kept first in the file: it has to be the process's first caller.

TEST(SentimentFirstUse, SixteenThreadsCallingFirstAtOnceBuildTheTablesOnceAndAgree) {
  ASSERT_EQ(SentimentAnalyzer::builds(), 0) << "this test must run first in its process";
  ASSERT_EQ(CaseTables::builds(), 0);
  const std::vector<std::string> texts = {"good", "VERY good!!", "good but bad", "ΟΔΟΣ 😀", "not bad at all"};
  constexpr int kThreads = 16;
  std::vector<std::vector<double>> scores(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread reports in and spins until the count reaches 16, so the first calls fall close
      // together. Without this barrier an early thread could finish the build before the last one
      // starts, and the race would go untested.
      ready.fetch_add(1);
      while (ready.load() < kThreads) {
      }
      // No lock is needed: the outer vector was sized before the threads started, and each thread
      // appends to its own inner one.
      for (const auto& text : texts) scores[t].push_back(SentimentAnalyzer::compound_score(text));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(SentimentAnalyzer::builds(), 1);
  EXPECT_EQ(CaseTables::builds(), 1);
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(scores[t], scores[0]) << "thread " << t;
  // Agreement between threads would also hold if they were all wrong in the same way, so one score
  // is pinned to its value.
  EXPECT_EQ(scores[0][0], 0.4404);
}

// ---------------------------------------------------------------------------
// Scores

struct ScoreCase {
  std::string_view text;
  double compound;
  std::string_view why;
};

// Compared as exact doubles: the result is the decimal nearest the exact
// value, read back, so equal decimals are equal doubles.
TEST(SentimentScore, ThePartsValuesComeOutExactly) {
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
    // A failed row doesn't end the loop, so one run reports every wrong score, with its text and
    // reason.
    EXPECT_EQ(SentimentAnalyzer::compound_score(c.text), c.compound) << "'" << c.text << "': " << c.why;
  }
}

}  // namespace
}  // namespace kavro
