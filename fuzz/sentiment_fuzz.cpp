// The sentiment scorer on arbitrary bytes: it never reads out of bounds (ASan,
// UBSan), and the score is a number in [-1, 1] that four decimals write
// exactly, the same on a second call; every token is non-empty and holds no
// white space.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "analysis/sentiment.h"
#include "analysis/sentiment_tables.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const double score = kavro::SentimentAnalyzer::compound_score(text);
  require(std::isfinite(score) && score >= -1.0 && score <= 1.0);
  require(kavro::round_to_four_decimals(score) == score);
  require(kavro::SentimentAnalyzer::compound_score(text) == score);

  const kavro::SentimentTokens tokens =
      kavro::sentiment_tokens(text, kavro::CaseTables::instance());
  for (size_t i = 0; i < tokens.size(); ++i) {
    const std::string_view t = tokens[i];
    require(!t.empty());
    require(t.find(' ') == std::string_view::npos && t.find('\t') == std::string_view::npos &&
            t.find('\n') == std::string_view::npos);
  }
  return 0;
}
