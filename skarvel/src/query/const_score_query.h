// A query whose every match scores one fixed value (times the boost): the
// relay wraps filtering clauses in it with score 0, so that they select
// documents without adding to the relevance score.
#pragma once

#include <memory>
#include <string>

#include "skarvel/src/query/query.h"

namespace skarvel {

class ConstScoreQuery final : public Query {
 public:
  ConstScoreQuery(std::unique_ptr<Query> query, Score score) : query_(std::move(query)), score_(score) {}

  std::unique_ptr<Query> box_clone() const override;
  // "Const(score=0, query=TermQuery(...))": the score in its shortest plain
  // decimal form that reads back.
  std::string debug() const override;
  // The wrapped query's weight under the same mode; with scores on, wrapped
  // in a ConstScoreWeight, with scores off returned itself.
  Result<std::unique_ptr<Weight>> weight(const ScoringMode& mode) const override;
  void query_terms(const TermVisitor& visitor) const override { query_->query_terms(visitor); }

  const Query& query() const { return *query_; }
  Score score() const { return score_; }

 private:
  std::unique_ptr<Query> query_;
  Score score_;
};

class ConstScoreWeight final : public Weight {
 public:
  ConstScoreWeight(std::unique_ptr<Weight> weight, Score score) : weight_(std::move(weight)), score_(score) {}

  // The wrapped weight's scorer, each match scoring boost x score.
  Result<std::unique_ptr<Scorer>> scorer(const SegmentView& reader, Score boost) const override;
  // "Const" with the score, detailed by the wrapped weight's explanation.
  Result<Explanation> explain(const SegmentView& reader, DocId doc) const override;
  // The wrapped weight's count: scores play no part in it.
  Result<uint32_t> count(const SegmentView& reader) const override { return weight_->count(reader); }

 private:
  // Constant after construction.
  std::unique_ptr<Weight> weight_;
  Score score_;
};

// The shortest decimal text that reads back as f, without an exponent or a
// forced fraction digit: "0", "0.5", "100000000000000000000", "NaN", "inf".
std::string format_plain_f32(float f);

}  // namespace skarvel
