// A combination of sub-queries, each tagged with how it takes part: a
// document matches when it matches every Must clause, no MustNot clause and
// at least minimum_number_should_match of the Should clauses; with scores on,
// it scores the sum of the clauses that take part in its match.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "skarvel/src/query/query.h"

namespace skarvel {

enum class Occur : uint8_t {
  Should = 0,   // optional; counts towards the minimum and scores when it matches
  Must = 1,     // required; scores
  MustNot = 2,  // excluding; never scores
};

// "Should", "Must", "MustNot": also the debug form.
std::string_view occur_name(Occur occur);

using QueryClause = std::pair<Occur, std::unique_ptr<Query>>;

class BooleanQuery final : public Query {
 public:
  // The minimum is 1 when there are clauses and every one is Should (they
  // form a union), 0 otherwise (Should clauses only score beside Must ones).
  explicit BooleanQuery(std::vector<QueryClause> subqueries);
  BooleanQuery(std::vector<QueryClause> subqueries, uint64_t minimum_number_should_match)
      : subqueries_(std::move(subqueries)), minimum_number_should_match_(minimum_number_should_match) {}

  std::unique_ptr<Query> box_clone() const override;
  // "BooleanQuery { subqueries: [(Should, TermQuery(...)), ...],
  // minimum_number_should_match: 1 }".
  std::string debug() const override;
  // A BooleanWeight over the clauses' weights, built in clause order under
  // the same mode; the first clause's error is returned.
  Result<std::unique_ptr<Weight>> weight(const ScoringMode& mode) const override;
  // Every clause's terms in clause order, MustNot clauses included.
  void query_terms(const TermVisitor& visitor) const override;

  const std::vector<QueryClause>& subqueries() const { return subqueries_; }
  uint64_t minimum_number_should_match() const { return minimum_number_should_match_; }

 private:
  std::vector<QueryClause> subqueries_;
  uint64_t minimum_number_should_match_;
};

}  // namespace skarvel
