// A query whose every match scores one fixed value (times the boost): the
// relay wraps filtering clauses in it with score 0, so that they select
// documents without adding to the relevance score.
#pragma once

#include <skarvel/query.h>

#include <memory>
#include <string>
#include <utility>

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

}  // namespace skarvel
