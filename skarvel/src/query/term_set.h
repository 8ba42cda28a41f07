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
#include <skarvel/term_set_query.h>

#include "skarvel-fst/raw/fst.h"
#include "skarvel/src/query/query.h"
#include "skarvel/src/query/weight.h"
#include "skarvel/src/schema/term.h"

namespace skarvel {

class BitSet;
class InvertedIndexReader;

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

// Sets the bit of every document of the term of ordinal `ordinal` in
// `docs` (of the segment's max_doc bits), reading its postings doc ids
// only. The postings' errors are returned, and a doc at or past max_doc.
Result<void> insert_term_postings(const InvertedIndexReader& index, uint64_t ordinal, BitSet& docs);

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

// One automaton weight per field of the query, in field order. The schema
// error "Field \"name\" is not indexed." for a field that is not.
Result<std::vector<std::unique_ptr<AutomatonWeight>>> term_set_field_weights(const TermSetQuery& query,
                                                                             const Schema& schema);

}  // namespace skarvel
