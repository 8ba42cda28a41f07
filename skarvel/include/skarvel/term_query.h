// The query for the documents holding one term; scored by BM25 over the
// searcher's statistics when scoring is on.
#pragma once

#include <skarvel/query.h>
#include <skarvel/schema.h>
#include <skarvel/term.h>

#include <memory>
#include <string>
#include <utility>

namespace skarvel {

class TermQuery final : public Query {
 public:
  // `record_option` is what a scoring weight reads of the postings.
  TermQuery(Term term, RecordOption record_option) : term_(std::move(term)), record_option_(record_option) {}

  std::unique_ptr<Query> box_clone() const override { return std::make_unique<TermQuery>(*this); }
  // "TermQuery(Term(field=0, type=Str, \"a\"))".
  std::string debug() const override;
  // A TermWeight. Errors: SchemaError "Field {} is not indexed." for a
  // field without an inverted index; with scoring on, the statistics'
  // errors (total_num_tokens, total_num_docs, doc_freq, in that order).
  Result<std::unique_ptr<Weight>> weight(const ScoringMode& mode) const override;
  void query_terms(const TermVisitor& visitor) const override { visitor(term_, false); }

  const Term& term() const { return term_; }
  RecordOption index_record_option() const { return record_option_; }

 private:
  Term term_;
  RecordOption record_option_;
};

}  // namespace skarvel
