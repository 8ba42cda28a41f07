#include "skarvel/src/query/const_score_query.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "skarvel/src/query/const_scorer.h"

namespace skarvel {

std::string format_plain_f32(float f) {
  if (std::isnan(f)) return "NaN";
  // Fixed notation of the shortest round trip: at most 39 integer digits
  // (FLT_MAX) or 45 fraction digits (the smallest subnormal), and a sign.
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, f, std::chars_format::fixed);
  SKARVEL_CHECK(ec == std::errc(), "a float's fixed form fits 64 characters");
  return std::string(buffer, end);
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
  SKARVEL_ASSIGN_OR_RETURN(auto s, scorer(reader, 1.0f));
  if (!seek_to_explain(*s, doc)) return document_does_not_match(doc);
  SKARVEL_ASSIGN_OR_RETURN(Explanation inner, weight_->explain(reader, doc));
  Explanation out("Const", score_);
  out.add_detail(std::move(inner));
  return out;
}

}  // namespace skarvel
