/*
 * Gives every match of a wrapped query one fixed score. The query builds a weight around the inner
 * weight, the weight builds a scorer around the inner scorer, and that scorer takes its documents
 * from the inner one but answers with the constant times the boost. With scoring disabled the
 * chain stops at the inner weight.
 */
#include "skarvel/src/query/const_score_query.h"

#include <charconv>
#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include "skarvel/src/query/const_scorer.h"

namespace skarvel {

std::string format_plain_f32(float f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
  // The shortest digits that read back come in scientific form,
  // "-d.ddde-xx"; they are then laid out without the exponent.
  char buffer[32];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, f, std::chars_format::scientific);
  SKARVEL_CHECK(ec == std::errc(), "a float's scientific form fits 32 characters");
  const std::string_view text(buffer, static_cast<size_t>(end - buffer));
  const size_t e = text.find('e');
  std::string out;
  std::string digits;
  for (char c : text.substr(0, e)) {
    // The decimal point is dropped here and placed again from the exponent. The sign goes straight
    // to the output, so negative zero prints as "-0".
    if (c == '-') out += c;
    if (c >= '0' && c <= '9') digits += c;
  }
  int exponent = 0;
  // from_chars accepts a minus but not a plus, so a plus is stepped over first.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
  // digits d0 d1 ... stand for d0.d1... x 10^exponent.
  const int point = exponent + 1;  // digits before the decimal point
  // Three layouts: 0.05 is 5e-02, point -1, giving "0." + "0" + "5"; 1e20 has point 21 and one
  // digit, so 20 zeros follow; 12.5 is 1.25e+01, point 2, cutting "125" into "12" and "5".
  if (point <= 0) {
    out += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  return out;
}

std::unique_ptr<Query> ConstScoreQuery::box_clone() const {
  return std::make_unique<ConstScoreQuery>(query_->box_clone(), score_);
}

std::string ConstScoreQuery::debug() const {
  return fmt::format("Const(score={}, query={})", format_plain_f32(score_), query_->debug());
}

Result<std::unique_ptr<Weight>> ConstScoreQuery::weight(const ScoringMode& mode) const {
  SKARVEL_ASSIGN_OR_RETURN(auto inner, query_->weight(mode));
  // Without scores there is nothing to make constant.
  if (!mode.is_enabled()) return inner;
  return std::unique_ptr<Weight>(std::make_unique<ConstScoreWeight>(std::move(inner), score_));
}

Result<std::unique_ptr<Scorer>> ConstScoreWeight::scorer(const SegmentView& reader, Score boost) const {
  SKARVEL_ASSIGN_OR_RETURN(auto inner, weight_->scorer(reader, boost));
  return std::unique_ptr<Scorer>(std::make_unique<ConstScorer<std::unique_ptr<Scorer>>>(std::move(inner), boost * score_));
}

Result<Explanation> ConstScoreWeight::explain(const SegmentView& reader, DocId doc) const {
  // This scorer only tests whether the document matches; the explanation carries the unboosted
  // score.
  SKARVEL_ASSIGN_OR_RETURN(auto s, scorer(reader, 1.0f));
  if (!seek_to_explain(*s, doc)) return document_does_not_match(doc);
  SKARVEL_ASSIGN_OR_RETURN(Explanation inner, weight_->explain(reader, doc));
  Explanation out("Const", score_);
  out.add_detail(std::move(inner));
  return out;
}

}  // namespace skarvel
