// The scorer's inner parts, for sentiment.cpp and its tests: the four maps an
// analyzer holds, the tokenizer, and the embedded texts the process's tables
// are built from.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/sentiment.h"

namespace kavro {

// Whether a valence is an integer (0 for a word without valence, or a special
// case written without a decimal point) or a real number. The sum adds plainly
// up to the first real valence and with compensation after it.
enum class ValenceKind : uint8_t { kInteger, kReal };

struct SpecialCase {
  double value = 0;
  ValenceKind kind = ValenceKind::kReal;
  bool operator==(const SpecialCase&) const = default;
};

struct SentimentTables {
  absl::flat_hash_map<std::string, double> lexicon;         // word → mean valence
  absl::flat_hash_map<char32_t, std::u32string> emoji;      // one code point → description
  absl::flat_hash_map<std::string, double> boosters;        // word or phrase → scalar
  absl::flat_hash_map<std::string, SpecialCase> specials;   // phrase → value
  char32_t least_emoji = 0;  // the smallest emoji key: code points below it skip the lookup
};

// A token: where its lower-cased text lies in SentimentTokens::text, and
// whether it was all caps.
struct SentimentToken {
  size_t begin = 0, end = 0;
  bool all_caps = false;
};

// A text's tokens, their texts back to back in one string (UTF-8; an
// ill-formed input byte comes back as that byte).
struct SentimentTokens {
  std::string text;
  std::vector<SentimentToken> tokens;

  size_t size() const { return tokens.size(); }
  std::string_view operator[](size_t i) const {
    return std::string_view(text).substr(tokens[i].begin, tokens[i].end - tokens[i].begin);
  }
};

// The text (UTF-8; each byte of an ill-formed sequence a character of its own)
// split at runs of white space, each piece stripped of ASCII punctuation at
// both ends unless that leaves fewer than 3 code points.
SentimentTokens sentiment_tokens(std::string_view text, const CaseTables& cases);

// The decimal of four places nearest to the exact binary value of x (ties to
// even), as the nearest double.
double round_to_four_decimals(double x);

// The embedded texts: the booster and special-case table (in the tree), the
// VADER valence and emoji lexicons (embedded at configure time, SHA-256 checked).
std::string_view booster_and_special_text();
std::string_view case_tables_text();
namespace embedded {
std::string_view vader_lexicon();
std::string_view emoji_utf8_lexicon();
}  // namespace embedded

}  // namespace kavro
