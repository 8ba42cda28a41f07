// Documents holding any of a set of terms, field by field, all with one
// score. Each field's terms become a small FST set, walked together with the
// field's term dictionary so that one pass over the dictionary finds every
// listed term the segment has; their postings fill a bit set of the segment.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <skarvel/schema.h>

#include "skarvel-fst/raw/fst.h"
#include "skarvel/src/query/query.h"
#include "skarvel/src/query/weight.h"
#include "skarvel/src/schema/term.h"

namespace skarvel {

// An automaton over bytes whose states are the node addresses of an FST set,
// plus a dead state.
class SetAutomaton {
 public:
  static constexpr uint64_t kDead = ~uint64_t{0};
  explicit SetAutomaton(std::shared_ptr<const fst::Fst> set) : set_(std::move(set)) {}

  uint64_t start() const { return set_->root_address(); }
  // The state after `byte`: the transition's target, or dead.
  Result<uint64_t> accept(uint64_t state, uint8_t byte) const;
  Result<bool> is_match(uint64_t state) const;
  const fst::Fst& set() const { return *set_; }

 private:
  std::shared_ptr<const fst::Fst> set_;
};

// Calls `found` with the term ordinal of every key of `dictionary` that the
// automaton matches. Subtrees no listed key enters are not walked.
Result<void> for_each_matching_term(const fst::Fst& dictionary, const SetAutomaton& automaton,
                                    const std::function<Result<void>(uint64_t ordinal)>& found);

// One field of a term-set query: the matching documents in a bit set, each
// scoring the boost.
class AutomatonWeight final : public Weight {
 public:
  AutomatonWeight(Field field, SetAutomaton automaton) : field_(field), automaton_(std::move(automaton)) {}

  Result<std::unique_ptr<Scorer>> scorer(const SegmentView& reader, Score boost) const override;
  // "AutomatonScorer" with 1.0, deleted documents included; a document
  // outside the set is the InvalidArgument "Document does not exist".
  Result<Explanation> explain(const SegmentView& reader, DocId doc) const override;

 private:
  Field field_;
  SetAutomaton automaton_;
};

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
  // the combiner that does nothing. field_weights' errors.
  Result<std::unique_ptr<Weight>> weight(const ScoringMode& mode) const override;
  // One automaton weight per field, in field order. The schema error
  // "Field \"name\" is not indexed." for a field that is not.
  Result<std::vector<std::unique_ptr<AutomatonWeight>>> field_weights(const Schema& schema) const;
  // Every term, none needing positions.
  void query_terms(const TermVisitor& visitor) const override;

 private:
  std::map<Field, std::vector<Term>> terms_;
};

}  // namespace skarvel
