/*
 * Finds the documents holding any listed term by walking two FSTs in step: the segment's term
 * dictionary and a small set built from the query's terms of one field. The constructor groups,
 * sorts and deduplicates the terms, term_set_field_weights builds one set per field, and weight()
 * joins the fields as should clauses. When a scorer is made, each dictionary key the set accepts
 * yields an ordinal, whose postings are added to a bit set shared by the whole walk. The work is
 * thus done up front, and the scorer then only iterates over the bits.
 */
#include "skarvel/src/query/term_set.h"

#include <algorithm>

#include <fmt/format.h>

#include "skarvel-common/bitset.h"
#include "skarvel-fst/raw/build.h"
#include "skarvel/src/postings/inverted_index_reader.h"
#include "skarvel/src/query/bitset_docset.h"
#include "skarvel/src/query/boolean_weight.h"
#include "skarvel/src/query/const_scorer.h"

namespace skarvel {

// The dead state must be caught before the lookup, since it is not a node address. Once dead, a
// walk stays dead whatever bytes follow.
Result<uint64_t> SetAutomaton::accept(uint64_t state, uint8_t byte) const {
  if (state == kDead) return kDead;
  SKARVEL_ASSIGN_OR_RETURN(const fst::Node node, set_->node(state));
  const uint32_t i = node.find(byte);
  // find() answers len() when no transition carries the byte, which means no listed term continues
  // this way.
  if (i == node.len()) return kDead;
  SKARVEL_ASSIGN_OR_RETURN(const fst::Transition t, node.transition(i));
  return t.target;
}

Result<bool> SetAutomaton::is_match(uint64_t state) const {
  if (state == kDead) return false;
  SKARVEL_ASSIGN_OR_RETURN(const fst::Node node, set_->node(state));
  return node.is_final();
}

// A depth-first walk with its own stack, so long keys do not deepen the call stack. A node's
// matching children are reported before anything below them, so ordinals may come out of order:
// keys a, ab and b with ordinals 0, 1 and 2 are found as 0, 2, 1. An error from found ends the
// walk at once.
Result<void> for_each_matching_term(const fst::Fst& dictionary, const SetAutomaton& automaton,
                                    const std::function<Result<void>(uint64_t ordinal)>& found) {
  struct Frame {
    fst::Node node;
    uint64_t state;
    // The sum of the transition outputs from the root to this node, without the node's final
    // output.
    uint64_t output;
  };
  SKARVEL_ASSIGN_OR_RETURN(fst::Node root, dictionary.node(dictionary.root_address()));
  SKARVEL_ASSIGN_OR_RETURN(const bool empty_listed, automaton.is_match(automaton.start()));
  // The loop tests only the targets of transitions, so the empty key, which ends at the root
  // itself, has to be tested here.
  if (root.is_final() && empty_listed) SKARVEL_TRY(found(root.final_output()));
  std::vector<Frame> stack{{root, automaton.start(), 0}};
  while (!stack.empty()) {
    const Frame frame = stack.back();
    stack.pop_back();
    for (uint32_t i = 0; i < frame.node.len(); ++i) {
      SKARVEL_ASSIGN_OR_RETURN(const fst::Transition t, frame.node.transition(i));
      SKARVEL_ASSIGN_OR_RETURN(const uint64_t state, automaton.accept(frame.state, t.input));
      if (state == SetAutomaton::kDead) continue;  // no listed term below
      SKARVEL_ASSIGN_OR_RETURN(fst::Node target, dictionary.node(t.target));
      const uint64_t output = frame.output + t.output;
      SKARVEL_ASSIGN_OR_RETURN(const bool listed, automaton.is_match(state));
      // A key's ordinal is its path's outputs plus the final output of its last node: outputs 3
      // and 1 with a final output of 2 give 6. The final output is left out of the pushed frame,
      // because longer keys do not pass through it.
      if (target.is_final() && listed) SKARVEL_TRY(found(output + target.final_output()));
      stack.push_back({target, state, output});
    }
  }
  return {};
}

Result<void> insert_term_postings(const InvertedIndexReader& index, uint64_t ordinal, BitSet& docs) {
  const uint32_t max_doc = docs.max_value();
  SKARVEL_ASSIGN_OR_RETURN(const TermInfo info, index.terms().term_info_from_ord(ordinal));
  SKARVEL_ASSIGN_OR_RETURN(auto block, index.read_block_postings_from_terminfo(info, RecordOption::Basic));
  for (; block.block_len() > 0; block.advance()) {
    for (size_t i = 0; i < block.block_len(); ++i) {
      const DocId d = block.docs()[i];
      // The postings reader keeps doc ids below max_doc; a bit past it
      // would stop the program, so damage that got through is refused.
      if (d >= max_doc) return SkarvelError::invalid_data(fmt::format("postings doc {} at or past max_doc {}", d, max_doc));
      docs.insert(d);
    }
  }
  // An empty block ends the loop without telling a finished list from a failed read, so the error
  // is checked before the set counts as complete.
  if (block.error()) return *block.error();
  return {};
}

Result<std::unique_ptr<Scorer>> AutomatonWeight::scorer(const SegmentView& reader, Score boost) const {
  // One bit set serves every term of the field, so a document holding several of them sets the
  // same bit again and is matched once.
  BitSet docs = BitSet::with_max_value(reader.max_doc());
  SKARVEL_ASSIGN_OR_RETURN(auto index, segment_source(reader).inverted_index(field_));
  SKARVEL_TRY(for_each_matching_term(index->terms().fst(), automaton_, [&](uint64_t ordinal) -> Result<void> {
    return insert_term_postings(*index, ordinal, docs);
  }));
  return std::unique_ptr<Scorer>(std::make_unique<ConstScorer<BitSetDocSet>>(BitSetDocSet(std::move(docs)), boost));
}

Result<Explanation> AutomatonWeight::explain(const SegmentView& reader, DocId doc) const {
  // This runs the full term walk for a single document, then seeks in the fresh scorer.
  SKARVEL_ASSIGN_OR_RETURN(auto s, scorer(reader, 1.0f));
  if (s->seek(doc) != doc) return SkarvelError::invalid_argument("Document does not exist");
  return Explanation("AutomatonScorer", 1.0f);
}

TermSetQuery::TermSetQuery(std::vector<Term> terms) {
  for (Term& t : terms) terms_[t.field()].push_back(std::move(t));
  for (auto& [field, list] : terms_) {
    // Sorting puts equal terms side by side, as std::unique needs, and fixes the order in which
    // the FST builder later receives them: b, a, b becomes a, b.
    std::sort(list.begin(), list.end(), [](const Term& a, const Term& b) { return a.serialized() < b.serialized(); });
    list.erase(std::unique(list.begin(), list.end(), [](const Term& a, const Term& b) { return a.serialized() == b.serialized(); }),
               list.end());
  }
}

Result<std::vector<std::unique_ptr<AutomatonWeight>>> term_set_field_weights(const TermSetQuery& query,
                                                                             const Schema& schema) {
  std::vector<std::unique_ptr<AutomatonWeight>> out;
  out.reserve(query.terms_map().size());
  for (const auto& [field, list] : query.terms_map()) {
    const FieldEntry& entry = schema.get_field_entry(field);
    if (!entry.is_indexed()) return SkarvelError::schema_error(fmt::format("Field \"{}\" is not indexed.", entry.name()));
    fst::FstBuilder builder;
    for (const Term& t : list) {
      // Only membership matters in this set, so each key carries the output 0; ordinals come from
      // the dictionary's FST instead.
      auto inserted = builder.insert(t.value_bytes(), 0);
      if (!inserted.ok()) return SkarvelError::io(IoErrorKind::Other, inserted.error().to_string());
    }
    SKARVEL_ASSIGN_OR_RETURN(auto bytes, builder.finish());
    SKARVEL_ASSIGN_OR_RETURN(fst::Fst set, fst::open_fst(OwnedBytes(std::move(bytes))));
    out.push_back(std::make_unique<AutomatonWeight>(field, SetAutomaton(std::make_shared<const fst::Fst>(std::move(set)))));
  }
  return out;
}

std::string TermSetQuery::debug() const {
  std::string fields;
  for (const auto& [field, list] : terms_) {
    std::string terms;
    for (const Term& t : list) terms += (terms.empty() ? "" : ", ") + t.debug();
    fields += fmt::format("{}Field({}): [{}]", fields.empty() ? "" : ", ", field, terms);
  }
  return fmt::format("TermSetQuery {{ terms_map: {{{}}} }}", fields);
}

Result<std::unique_ptr<Weight>> TermSetQuery::weight(const ScoringMode& mode) const {
  SKARVEL_ASSIGN_OR_RETURN(auto weights, term_set_field_weights(*this, mode.schema()));
  std::vector<WeightClause> clauses;
  clauses.reserve(weights.size());
  for (auto& w : weights) clauses.emplace_back(Occur::Should, std::move(w));
  // Scores are not combined across fields, so a document matching in two of them gains nothing
  // over one matching in a single field.
  return std::unique_ptr<Weight>(std::make_unique<BooleanWeight<NoOpCombiner>>(std::move(clauses), 1, false));
}

// Visits the terms in field order and sorted within a field, each once because the constructor
// removed repeats.
void TermSetQuery::query_terms(const TermVisitor& visitor) const {
  for (const auto& [field, list] : terms_) {
    for (const Term& t : list) visitor(t, false);
  }
}

}  // namespace skarvel
