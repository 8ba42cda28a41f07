// The query for the documents holding any of a set of terms, which may
// belong to several fields; it only matches (every match scores 1.0, or the
// boost), and reads each field's postings once for all of its terms.
#pragma once

#include <skarvel/query.h>
#include <skarvel/schema.h>
#include <skarvel/term.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace skarvel {

// The terms of a term-set query, per field: sorted, without repeats.
class TermSetQuery final : public Query {
 public:
  explicit TermSetQuery(std::vector<Term> terms);

  std::unique_ptr<Query> box_clone() const override { return std::make_unique<TermSetQuery>(*this); }
  // "TermSetQuery { terms_map: {Field(0): [Term(...), ...], ...} }", fields
  // in id order.
  std::string debug() const override;
  // Whatever the mode, a boolean weight that only matches: one Should
  // clause per field (its automaton weight), a minimum of 1, scores off and
  // the combiner that does nothing. Errors: SchemaError "Field \"name\" is
  // not indexed." for a field that is not.
  Result<std::unique_ptr<Weight>> weight(const ScoringMode& mode) const override;
  // Every term, none needing positions.
  void query_terms(const TermVisitor& visitor) const override;

  const std::map<Field, std::vector<Term>>& terms_map() const { return terms_; }

 private:
  std::map<Field, std::vector<Term>> terms_;
};

}  // namespace skarvel
