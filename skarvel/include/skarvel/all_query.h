// The query for every document of the searcher, each scoring 1.0 (times the
// boost). Its weight's walks, like every weight's, include deleted
// documents; count and the collectors skip them.
#pragma once

#include <skarvel/query.h>

#include <memory>
#include <string>

namespace skarvel {

class AllQuery final : public Query {
 public:
  std::unique_ptr<Query> box_clone() const override { return std::make_unique<AllQuery>(*this); }
  // "AllQuery".
  std::string debug() const override { return "AllQuery"; }
  Result<std::unique_ptr<Weight>> weight(const ScoringMode& mode) const override;
  void query_terms(const TermVisitor&) const override {}
};

}  // namespace skarvel
