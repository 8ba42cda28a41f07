/*
 * Assembles one segment's scorer from the clauses' scorers and runs it for the different ways of
 * walking a segment. complex_scorer files the scorers by occur, removes the trivial ones, builds
 * the positive part from what is left and wraps the exclusions around it last. Its result stays a
 * SpecializedScorer, so that for_each_pruning can still hand a bare list of term scorers to
 * block_wand; the other entry points box it first. Walks read the scorer's status once they end,
 * because damaged postings look like an ordinary end of documents.
 */
#include "skarvel/src/query/boolean_weight.h"

#include <algorithm>

#include "skarvel/src/query/all_scorer.h"
#include "skarvel/src/query/block_wand.h"
#include "skarvel/src/query/buffered_union.h"
#include "skarvel/src/query/empty_scorer.h"
#include "skarvel/src/query/exclusion.h"
#include "skarvel/src/query/intersection.h"
#include "skarvel/src/query/min_should_union.h"
#include "skarvel/src/query/required_optional_scorer.h"
#include "skarvel/src/query/term_scorer.h"

namespace skarvel {

namespace {

using Scorers = std::vector<std::unique_ptr<Scorer>>;

// The buffered unions that combine with C; stateless, so one serves every
// weight and thread.
template <typename C>
const UnionFactory& unions_of() {
  static const BufferedUnionFactory<C> unions;
  return unions;
}

SpecializedScorer specialized(std::unique_ptr<Scorer> scorer) {
  SpecializedScorer s;
  s.other = std::move(scorer);
  return s;
}

SpecializedScorer nothing() { return specialized(std::make_unique<EmptyScorer>()); }

struct PerOccur {
  Scorers should;
  Scorers must;
  Scorers must_not;
};

// Every clause's scorer in clause order, filed by occur; the first error
// ends it.
Result<PerOccur> per_occur_scorers(const std::vector<WeightClause>& clauses, const SegmentView& reader,
                                   Score boost) {
  PerOccur out;
  for (const auto& [occur, weight] : clauses) {
    SKARVEL_ASSIGN_OR_RETURN(auto s, weight->scorer(reader, boost));
    switch (occur) {
      case Occur::Should: out.should.push_back(std::move(s)); break;
      case Occur::Must: out.must.push_back(std::move(s)); break;
      case Occur::MustNot: out.must_not.push_back(std::move(s)); break;
    }
  }
  return out;
}

// The positive part wrapped so that no excluded scorer's document remains:
// a lone term scorer is probed unboxed.
std::unique_ptr<Scorer> exclude(std::unique_ptr<Scorer> positive, Scorers must_not) {
  // Needs at least one excluded scorer, since front() is read below; complex_scorer calls this
  // only with a non-empty list.
  if (must_not.size() > 1) return std::make_unique<ExcludeMany>(std::move(positive), std::move(must_not));
  if (auto* term = dynamic_cast<TermScorer*>(must_not.front().get())) {
    // Moves the TermScorer out of its box, which is destroyed with the list on return.
    return std::make_unique<ExcludeTerm>(std::move(positive), std::move(*term));
  }
  return std::make_unique<ExcludeOne>(std::move(positive), std::move(must_not.front()));
}

}  // namespace

RemovedScorers remove_all_and_empty_scorers(std::vector<std::unique_ptr<Scorer>>& scorers) {
  RemovedScorers removed;
  // The predicate counts as it goes, which works because erase_if applies it exactly once to each
  // element.
  std::erase_if(scorers, [&](const std::unique_ptr<Scorer>& s) {
    if (dynamic_cast<const AllScorer*>(s.get()) != nullptr) {
      ++removed.all;
      return true;
    }
    if (dynamic_cast<const EmptyScorer*>(s.get()) != nullptr) {
      ++removed.empty;
      return true;
    }
    return false;
  });
  return removed;
}

std::unique_ptr<Scorer> effective_must_scorer(std::vector<std::unique_ptr<Scorer>> must, size_t removed_all,
                                              uint32_t max_doc, uint32_t num_docs) {
  if (!must.empty()) return intersect_scorers(std::move(must), num_docs);
  if (removed_all > 0) return std::make_unique<AllScorer>(max_doc);
  return nullptr;
}

// C is chosen per call and may differ from the weight's Combiner, so a summing weight can also be
// walked without computing scores. A caller that boxes the result must pass the unions of the same
// C, because a term union may still be uncombined at that point.
template <typename Combiner>
template <typename C>
Result<SpecializedScorer> BooleanWeight<Combiner>::complex_scorer(const SegmentView& reader, Score boost) const {
  const UnionFactory& unions = unions_of<C>();
  const uint32_t max_doc = reader.max_doc();
  const uint32_t num_docs = reader.num_docs();
  SKARVEL_ASSIGN_OR_RETURN(PerOccur scorers, per_occur_scorers(clauses_, reader, boost));

  const RemovedScorers must = remove_all_and_empty_scorers(scorers.must);
  // One must clause that matches nothing empties the whole conjunction. Empty should and must_not
  // scorers are simply dropped, as they neither add nor exclude a document.
  if (must.empty > 0) return nothing();
  const size_t should_all = remove_all_and_empty_scorers(scorers.should).all;
  if (remove_all_and_empty_scorers(scorers.must_not).all > 0) return nothing();

  // Every all-docs should clause already meets one unit of the minimum.
  const uint64_t required = minimum_number_should_match_ > should_all ? minimum_number_should_match_ - should_all : 0;
  // With a minimum of 3 and one all-docs should clause, required is 2, so a single remaining
  // should scorer cannot reach it. Later branches rely on there being at least `required` should
  // scorers.
  if (scorers.should.size() < required) return nothing();

  SpecializedScorer positive;
  if (required >= 2 && required == scorers.should.size()) {
    // Every should clause must match: they join the must clauses.
    for (auto& s : scorers.should) scorers.must.push_back(std::move(s));
    auto m = effective_must_scorer(std::move(scorers.must), must.all + should_all, max_doc, num_docs);
    positive = m ? specialized(std::move(m)) : nothing();
  } else if (required >= 1) {
    // A requirement of 1 is a plain union, which may stay a term list for block_wand; a higher
    // one, below the number of scorers, has to count matches per document.
    SpecializedScorer should =
        required == 1 ? scorer_union(std::move(scorers.should), unions, num_docs)
                      : specialized(MinMatchUnion<C>::create(std::move(scorers.should), required, C{}));
    auto m = effective_must_scorer(std::move(scorers.must), must.all, max_doc, num_docs);
    if (m) {
      // The should part is one more required member.
      Scorers both;
      both.push_back(std::move(m));
      both.push_back(std::move(should).into_boxed(unions, num_docs));
      positive = specialized(intersect_scorers(std::move(both), num_docs));
    } else {
      // A null m means no must clause restricts the documents, so the should part decides alone
      // and keeps its specialized form.
      positive = std::move(should);
    }
  } else if (scorers.should.empty()) {
    // Nothing is left of the should clauses and their minimum is met. A lone all-docs Should
    // clause gives an AllScorer here through should_all, while a query of MustNot clauses only
    // gives null, so it matches nothing.
    auto m = effective_must_scorer(std::move(scorers.must), must.all + should_all, max_doc, num_docs);
    positive = m ? specialized(std::move(m)) : nothing();
  } else {
    SpecializedScorer should = scorer_union(std::move(scorers.should), unions, num_docs);
    auto m = effective_must_scorer(std::move(scorers.must), must.all, max_doc, num_docs);
    if (m && scoring_enabled_) {
      // Optional should clauses only add to the score of the must part's
      // documents.
      positive = specialized(std::make_unique<RequiredOptionalScorer<C>>(
          std::move(m), std::move(should).into_boxed(unions, num_docs)));
    } else if (m) {
      // With required at 0 the should clauses cannot change which documents match, so without
      // scores they are dropped.
      positive = specialized(std::move(m));
    } else {
      // There is no must part, but removed all-docs should clauses still count: with a minimum of
      // 1 over an all-docs clause and a term, required is 0 and every document has to match, not
      // just the term's. Hence should_all and max_doc are passed along.
      positive = scorer_union_no_score(std::move(should), should_all, max_doc, scoring_enabled_, unions, num_docs);
    }
  }

  if (scorers.must_not.empty()) return positive;
  // Boxing the positive part gives up its term-union form, so a query with exclusions is pruned by
  // the general walk and not by block_wand.
  return specialized(exclude(std::move(positive).into_boxed(unions, num_docs), std::move(scorers.must_not)));
}

template <typename Combiner>
Result<std::unique_ptr<Scorer>> BooleanWeight<Combiner>::scorer(const SegmentView& reader, Score boost) const {
  if (clauses_.empty()) return std::unique_ptr<Scorer>(std::make_unique<EmptyScorer>());
  if (clauses_.size() == 1) {
    const auto& [occur, weight] = clauses_.front();
    // A lone clause meets a minimum of at most 1 (Should) or 0 (Must):
    // above it the assembly, which the iteration entry points run, matches
    // nothing, and so must every other path.
    const uint64_t can_meet = occur == Occur::Should ? 1 : 0;
    if (occur == Occur::MustNot || minimum_number_should_match_ > can_meet) {
      return std::unique_ptr<Scorer>(std::make_unique<EmptyScorer>());
    }
    // The clause's scorer is returned as it is, with no union or intersection around it.
    return weight->scorer(reader, boost);
  }
  if (scoring_enabled_) {
    SKARVEL_ASSIGN_OR_RETURN(SpecializedScorer s, complex_scorer<Combiner>(reader, boost));
    return std::move(s).into_boxed(unions_of<Combiner>(), reader.num_docs());
  }
  SKARVEL_ASSIGN_OR_RETURN(SpecializedScorer s, complex_scorer<NoOpCombiner>(reader, boost));
  return std::move(s).into_boxed(unions_of<NoOpCombiner>(), reader.num_docs());
}

// Runs the query's own scorer first, at boost 1, to decide whether the document matches at all.
// The score reported is the one that scorer computes; the clause details are gathered separately
// and are not added up here.
template <typename Combiner>
Result<Explanation> BooleanWeight<Combiner>::explain(const SegmentView& reader, DocId doc) const {
  SKARVEL_ASSIGN_OR_RETURN(auto s, scorer(reader, 1.0f));
  if (!seek_to_explain(*s, doc)) return document_does_not_match(doc);
  if (!scoring_enabled_) return Explanation("BooleanQuery with no scoring", 1.0f);
  Explanation out("BooleanClause. sum of ...", s->score());
  for (const auto& [occur, weight] : clauses_) {
    if (occur == Occur::MustNot) continue;
    // A clause that does not explain the document takes no part in its
    // match.
    Result<Explanation> e = weight->explain(reader, doc);
    if (e.ok()) out.add_detail(std::move(e).value());
  }
  return out;
}

template <typename Combiner>
Result<void> BooleanWeight<Combiner>::for_each(const SegmentView& reader, const ScoredCallback& callback) const {
  SKARVEL_ASSIGN_OR_RETURN(SpecializedScorer s, complex_scorer<Combiner>(reader, 1.0f));
  auto boxed = std::move(s).into_boxed(unions_of<Combiner>(), reader.num_docs());
  for_each_scorer(*boxed, callback);
  // Read after the walk, since an error met while advancing is known only then.
  return boxed->status();
}

template <typename Combiner>
Result<void> BooleanWeight<Combiner>::for_each_no_score(const SegmentView& reader,
                                                        const BlockCallback& callback) const {
  // NoOpCombiner keeps the unions from scoring their members, as the callback receives no scores.
  SKARVEL_ASSIGN_OR_RETURN(SpecializedScorer s, complex_scorer<NoOpCombiner>(reader, 1.0f));
  auto boxed = std::move(s).into_boxed(unions_of<NoOpCombiner>(), reader.num_docs());
  for_each_no_score_scorer(*boxed, callback);
  return boxed->status();
}

template <typename Combiner>
Result<void> BooleanWeight<Combiner>::for_each_pruning(Score threshold, const SegmentView& reader,
                                                       const PruningCallback& callback) const {
  SKARVEL_ASSIGN_OR_RETURN(SpecializedScorer s, complex_scorer<Combiner>(reader, 1.0f));
  // block_wand consumes the scorers and returns their status itself, so this path must not go on
  // to s.other.
  if (s.is_term_union()) return block_wand(std::move(s.term_union), threshold, callback);
  // An intersection made up of terms has its own pruned walk; any other shape takes the general
  // one.
  if (auto* terms = dynamic_cast<IntersectionTerms*>(s.other.get())) {
    for_each_pruning_terms(threshold, *terms, callback);
  } else {
    for_each_pruning_scorer(threshold, *s.other, callback);
  }
  return s.other->status();
}

// The member bodies live in this source file, so a weight with another combiner has to be
// instantiated here too, or it will not link.
template class BooleanWeight<SumCombiner>;
template class BooleanWeight<NoOpCombiner>;

}  // namespace skarvel
