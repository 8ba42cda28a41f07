// The constant-score query over a segment the real writer wrote: its debug
// form and copies, its weight with scores on and off, the constant scorer
// under boosts, explanations, counts, and a zero score inside a boolean
// query.
#include "skarvel/src/query/const_score_query.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "skarvel/src/query/bitset_docset.h"
#include "skarvel/src/query/boolean_query.h"
#include "skarvel/src/query/const_scorer.h"
#include "skarvel/src/query/term_query.h"
#include "skarvel/src/query/term_weight.h"
#include "skarvel/tests/support/memory_segment.h"
#include "skarvel/tests/support/segments_searcher.h"

namespace skarvel {
namespace {

using Scored = std::vector<std::pair<DocId, Score>>;

// ASSERT macros return nothing from the function they stand in, so helpers and expressions that
// need a value unwrap their Results here. A failed one goes to invariant_failed with the step's
// name and the engine's error.
template <typename T>
T must(Result<T> r, const char* what) {
  if (!r.ok()) invariant_failed(std::string(what) + ": " + r.error().to_string());
  // Moved out rather than copied, so that move-only values such as a std::unique_ptr<Weight> pass
  // through.
  return std::move(r).value();
}

// A new query on each call, since ConstScoreQuery and the boolean clauses take over the pointer
// they are given.
std::unique_ptr<Query> term(const std::string& word) {
  return std::make_unique<TermQuery>(Term::from_text(0, word), RecordOption::WithFreqs);
}

// a: 0 2 3; b: 1 2; doc 3 deleted. Field 1 is not indexed.
struct Segment {
  // The searcher is built from the segment's schema and address, so `segment` has to stay declared
  // before `searcher`: members are initialized in the order of their declaration, not of this
  // list.
  Segment() : segment(build()), searcher(segment.schema(), {&segment}) {}
  static SegmentReader build() {
    test::MemorySegmentBuilder b(5);
    b.add_field(0, RecordOption::WithFreqs);
    // Field 1 is skipped between the two, and the test of the weight's error relies on that for
    // its SchemaError.
    b.add_field(2, RecordOption::WithFreqs);
    const std::vector<std::vector<std::string>> docs = {{"a"}, {"b"}, {"a", "b", "a"}, {"a", "c"}, {"c"}};
    for (DocId d = 0; d < docs.size(); ++d) b.add_text(d, 0, docs[d]);
    // Doc 3 holds "a", so it shows which calls look at deletions: the scorer and the for_each
    // family still yield it, while the counts leave it out.
    b.delete_doc(3);
    return b.build();
  }
  std::unique_ptr<Weight> scoring(const Query& q) const { return must(q.weight(ScoringMode::enabled(searcher)), "weight"); }
  // Collects what the weight hands over in doc order, deleted documents included. The check is an
  // EXPECT because the function returns a value.
  Scored for_each(const Weight& w) const {
    Scored out;
    EXPECT_TRUE(w.for_each(segment, [&](DocId d, Score s) { out.emplace_back(d, s); }).ok());
    return out;
  }

  SegmentReader segment;
  test::SegmentsSearcher searcher;
};

TEST(ConstScoreQuery, ShowsItsScoreInShortestPlainDecimal) {
  const std::string inner = "TermQuery(Term(field=0, type=Str, \"a\"))";
  const std::vector<std::pair<float, std::string>> rows = {
      {0.0f, "0"},
      {-0.0f, "-0"},
      {1.0f, "1"},
      {0.5f, "0.5"},
      {0.1f, "0.1"},
      {2.75f, "2.75"},
      {1e20f, "100000000000000000000"},
      {1.5e-7f, "0.00000015"},
      {123456.7f, "123456.7"},
      {std::numeric_limits<float>::max(), "340282350000000000000000000000000000000"},
      {std::numeric_limits<float>::denorm_min(), "0.000000000000000000000000000000000000000000001"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
  };
  for (const auto& [score, text] : rows) {
    EXPECT_EQ(ConstScoreQuery(term("a"), score).debug(), "Const(score=" + text + ", query=" + inner + ")") << text;
    // NaN differs from itself, so an equality check on it would fail; the infinities are pinned by
    // their text alone.
    if (std::isfinite(score)) {
      // Shortest means just enough digits to get the same float back. The smallest denormal is
      // about 1.4e-45, yet the single digit of 1e-45 already reads back to it. For -0 this
      // comparison can't see the sign, as -0 equals 0; the text above does.
      EXPECT_EQ(std::strtof(text.c_str(), nullptr), score) << text << " reads back";
    }
  }
}

TEST(ConstScoreQuery, CopiesTheWrappedQueryAndPassesItsTerms) {
  const ConstScoreQuery query(term("a"), 0.25f);
  const auto copy = query.box_clone();
  const auto* c = dynamic_cast<const ConstScoreQuery*>(copy.get());
  ASSERT_NE(c, nullptr);
  // Different addresses show that the wrapped query was cloned too, not shared between the two.
  EXPECT_NE(&c->query(), &query.query());
  EXPECT_EQ(c->score(), 0.25f);
  EXPECT_EQ(c->debug(), query.debug());
  std::vector<Term> seen;
  query.query_terms([&](const Term& t, bool positions) {
    EXPECT_FALSE(positions);
    seen.push_back(t);
  });
  EXPECT_EQ(seen, std::vector<Term>{Term::from_text(0, "a")});
}

TEST(ConstScoreQuery, WithScoresOffItsWeightIsTheWrappedOne) {
  const Segment seg;
  const ConstScoreQuery query(term("a"), 3.0f);
  // Without scores the constant has no effect, so no wrapper is put around the term's weight. A
  // schema is enough for this mode; the scoring one takes the searcher.
  const auto w = must(query.weight(ScoringMode::disabled(seg.searcher.schema())), "weight");
  EXPECT_NE(dynamic_cast<const TermWeight*>(w.get()), nullptr);
  const auto on = seg.scoring(query);
  EXPECT_NE(dynamic_cast<const ConstScoreWeight*>(on.get()), nullptr);
}

TEST(ConstScoreQuery, AWrappedQuerysWeightErrorIsReturned) {
  const Segment seg;
  const ConstScoreQuery query(std::make_unique<TermQuery>(Term::from_text(1, "a"), RecordOption::Basic), 1.0f);
  // Both modes are tried, since one wraps the inner weight and the other returns it as it is; the
  // inner error has to come through either way.
  for (const ScoringMode& mode : {ScoringMode::enabled(seg.searcher), ScoringMode::disabled(seg.searcher.schema())}) {
    const auto w = query.weight(mode);
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().kind(), SkarvelError::Kind::SchemaError);
  }
}

TEST(ConstScoreWeight, EveryMatchScoresTheBoostTimesTheScore) {
  const Segment seg;
  const auto w = seg.scoring(ConstScoreQuery(term("a"), 0.5f));
  // Boost 2.0 times score 0.5 gives 1.0. Doc 2 holds "a" twice and scores the same as the others,
  // so the term's frequency plays no part, and doc 3 is there although deleted.
  auto s = must(w->scorer(seg.segment, 2.0f), "scorer");
  Scored got;
  for (DocId d = s->doc(); d != TERMINATED; d = s->advance()) got.emplace_back(d, s->score());
  EXPECT_EQ(got, (Scored{{0, 1.0f}, {2, 1.0f}, {3, 1.0f}}));
  // The entry points run the scorer with boost 1.0.
  EXPECT_EQ(seg.for_each(*w), (Scored{{0, 0.5f}, {2, 0.5f}, {3, 0.5f}}));
  Scored pruned;
  // Doc 0 scores 0.5, above 0.25, and is passed. The callback's 0.5 is then the new threshold,
  // which docs 2 and 3 equal but don't exceed.
  ASSERT_TRUE(w->for_each_pruning(0.25f, seg.segment, [&](DocId d, Score sc) {
                 pruned.emplace_back(d, sc);
                 return 0.5f;
               }).ok());
  EXPECT_EQ(pruned, (Scored{{0, 0.5f}})) << "a score equal to the threshold is not passed";
  std::vector<DocId> blocks;
  ASSERT_TRUE(w->for_each_no_score(seg.segment, [&](std::span<const DocId> b) { blocks.insert(blocks.end(), b.begin(), b.end()); }).ok());
  EXPECT_EQ(blocks, (std::vector<DocId>{0, 2, 3}));
}

TEST(ConstScoreWeight, CountsAsTheWrappedWeightLiveDocumentsOnly) {
  const Segment seg;
  // "a" is in 0, 2 and 3, and 3 is deleted, which leaves 2. The next line asks the same through
  // the query and a searcher that holds just this segment.
  EXPECT_EQ(must(seg.scoring(ConstScoreQuery(term("a"), 9.0f))->count(seg.segment), "count"), 2u);
  EXPECT_EQ(must(ConstScoreQuery(term("a"), 9.0f).count(seg.searcher), "count"), 2u);
}

TEST(ConstScoreWeight, ExplainsAsConstOverTheWrappedExplanation) {
  const Segment seg;
  const auto inner = seg.scoring(*term("a"));
  const auto w = seg.scoring(ConstScoreQuery(term("a"), 0.75f));
  const Explanation e = must(w->explain(seg.segment, 2), "explain");
  Explanation want("Const", 0.75f);
  // The term's own explanation is kept as a detail under the constant, although its value doesn't
  // enter the score.
  want.add_detail(must(inner->explain(seg.segment, 2), "inner explain"));
  EXPECT_EQ(e, want);
  // Doc 1 holds just "b", doc 4 just "c", and TERMINATED is no document at all; the three get the
  // same error.
  for (DocId d : {1u, 4u, TERMINATED}) {
    const Result<Explanation> missing = w->explain(seg.segment, d);
    ASSERT_FALSE(missing.ok()) << d;
    EXPECT_EQ(missing.error().kind(), SkarvelError::Kind::InvalidArgument);
    EXPECT_EQ(missing.error().message(), "Document #(" + std::to_string(d) + ") does not match");
  }
}

TEST(ConstScoreQuery, ScoreZeroInsideABooleanQueryAddsNothing) {
  const Segment seg;
  const auto b_alone = seg.for_each(*seg.scoring(*term("b")));
  // The clauses own their queries through move-only pointers, which a braced list can't hand over,
  // so a lambda fills the vector.
  const BooleanQuery query([] {
    std::vector<QueryClause> c;
    c.emplace_back(Occur::Must, std::make_unique<ConstScoreQuery>(term("a"), 0.0f));
    c.emplace_back(Occur::Should, term("b"));
    return c;
  }());
  const std::map<DocId, Score> b(b_alone.begin(), b_alone.end());
  // The Must clause decides what matches, so doc 1, which has "b" alone, is out. Doc 2 scores 0
  // plus its score for "b", which is exactly that score; docs 0 and 3 match with 0, so a zero
  // score doesn't drop a document.
  EXPECT_EQ(seg.for_each(*seg.scoring(query)), (Scored{{0, 0.0f}, {2, b.at(2)}, {3, 0.0f}}));
}

TEST(ConstScorer, OverAnExhaustedDocSetStandsAtTheEndAndCountsNothing) {
  ConstScorer<BitSetDocSet> over_nothing(BitSetDocSet(BitSet::with_max_value(100)), 1.0f);
  EXPECT_EQ(over_nothing.doc(), TERMINATED);
  EXPECT_EQ(over_nothing.size_hint(), 0u);
  EXPECT_EQ(over_nothing.cost(), 0u);
  EXPECT_EQ(over_nothing.count_including_deleted(), 0u);
  // With a max value of 0 there is no id the set could hold, unlike the set above, which has room
  // for 100 and none of them set.
  ConstScorer<BitSetDocSet> over_none(BitSetDocSet(BitSet::with_max_value(0)), 1.0f);
  EXPECT_EQ(over_none.doc(), TERMINATED);
  EXPECT_EQ(over_none.advance(), TERMINATED);
}

}  // namespace
}  // namespace skarvel
