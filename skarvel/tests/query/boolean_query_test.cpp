// The boolean query and weight over segments the real writer wrote: the
// assembly's edge cases as a table, every entry point run on each; random
// boolean trees against a set model (and, where no clause matches
// everything, a model of the scores); pruned iteration against exhaustive
// iteration; and the term-set query as a query.
#include "skarvel/src/query/boolean_query.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "skarvel/src/query/all_scorer.h"
#include "skarvel/src/query/boolean_weight.h"
#include "skarvel/src/query/const_score_query.h"
#include "skarvel/src/query/empty_scorer.h"
#include "skarvel/src/query/term_query.h"
#include "skarvel/src/query/term_set.h"
#include "skarvel/tests/support/memory_segment.h"
#include "skarvel/tests/support/segments_searcher.h"
#include "support/sanitizers.h"
#include "support/seed.h"

namespace skarvel {
namespace {

using Docs = std::vector<DocId>;
using Scored = std::vector<std::pair<DocId, Score>>;
constexpr Field kBody = 0;
// Pruning passes scores strictly above its threshold, so with negative infinity every finite score
// passes and a pruned walk gives each match.
constexpr Score kNoThreshold = -std::numeric_limits<Score>::infinity();

// Unwraps a result inside helpers that return a value, where ASSERT macros cannot be used because
// they need a void function. A failure goes to invariant_failed with the caller's label and the
// error text. The value is moved out, so results holding a unique_ptr work too.
template <typename T>
T must(Result<T> r, const char* what) {
  if (!r.ok()) invariant_failed(std::string(what) + ": " + r.error().to_string());
  return std::move(r).value();
}

// A clause that matches every document of the segment (an AllScorer) or
// none (an EmptyScorer), as the assembly recognises them.
enum class Fixed { All, Empty };

// The weight behind the fixed clauses. Its scorer builds the concrete AllScorer or EmptyScorer,
// because a scorer of another type with the same matches would not exercise the special cases. The
// boost parameter is left unnamed and unused, so a boost does not change these clauses.
class FixedWeight final : public Weight {
 public:
  explicit FixedWeight(Fixed kind) : kind_(kind) {}
  Result<std::unique_ptr<Scorer>> scorer(const SegmentView& reader, Score) const override {
    if (kind_ == Fixed::All) return std::unique_ptr<Scorer>(std::make_unique<AllScorer>(reader.max_doc()));
    return std::unique_ptr<Scorer>(std::make_unique<EmptyScorer>());
  }
  Result<Explanation> explain(const SegmentView& reader, DocId doc) const override {
    // The bound check matters for All: a doc at or past max_doc, such as TERMINATED, must give the
    // "does not match" error and not an explanation worth 1.0.
    if (kind_ == Fixed::All && doc < reader.max_doc()) return Explanation("AllQuery", 1.0f);
    return document_does_not_match(doc);
  }

 private:
  Fixed kind_;
};

class FixedQuery final : public Query {
 public:
  explicit FixedQuery(Fixed kind) : kind_(kind) {}
  std::unique_ptr<Query> box_clone() const override { return std::make_unique<FixedQuery>(kind_); }
  std::string debug() const override { return kind_ == Fixed::All ? "AllQuery" : "EmptyQuery"; }
  // The scoring mode is ignored, so a fixed clause yields the same weight with scores on and off.
  Result<std::unique_ptr<Weight>> weight(const ScoringMode&) const override {
    return std::unique_ptr<Weight>(std::make_unique<FixedWeight>(kind_));
  }
  // A fixed clause has no terms. The term-visiting test relies on this when it puts all() last
  // among its clauses and expects nothing from it.
  void query_terms(const TermVisitor&) const override {}

 private:
  Fixed kind_;
};

// Terms are always in kBody, the field OneSegment writes. The option decides whether frequencies
// are read: with Basic a word scores as if it occurred once in the document.
std::unique_ptr<Query> term(const std::string& word, RecordOption option = RecordOption::WithFreqs) {
  return std::make_unique<TermQuery>(Term::from_text(kBody, word), option);
}
std::unique_ptr<Query> all() { return std::make_unique<FixedQuery>(Fixed::All); }
std::unique_ptr<Query> empty() { return std::make_unique<FixedQuery>(Fixed::Empty); }
QueryClause should(std::unique_ptr<Query> q) { return {Occur::Should, std::move(q)}; }
QueryClause required(std::unique_ptr<Query> q) { return {Occur::Must, std::move(q)}; }
QueryClause excluded(std::unique_ptr<Query> q) { return {Occur::MustNot, std::move(q)}; }

template <typename... C>
std::vector<QueryClause> clauses(C... c) {
  // Clauses own their query through a unique_ptr and cannot be copied, which rules out a braced
  // initializer list for the vector. The fold moves them in one by one in argument order, and an
  // empty pack leaves an empty vector.
  std::vector<QueryClause> out;
  (out.push_back(std::move(c)), ...);
  return out;
}

// One segment of the body field, written by the real writer, and a
// searcher over it.
struct OneSegment {
  OneSegment(uint32_t max_doc, const std::vector<std::vector<std::string>>& docs, const Docs& deleted = {})
      : segment(build(max_doc, docs, deleted)), searcher(segment.schema(), {&segment}) {}

  // Document ids are the indexes into docs. If docs is shorter than max_doc, the remaining
  // documents exist without text. Deletions are applied after the text is added, so a deleted
  // document still has its postings and still turns up in the iteration results.
  static SegmentReader build(uint32_t max_doc, const std::vector<std::vector<std::string>>& docs,
                             const Docs& deleted) {
    test::MemorySegmentBuilder b(max_doc);
    b.add_field(kBody, RecordOption::WithFreqs);
    for (DocId d = 0; d < docs.size(); ++d) b.add_text(d, kBody, docs[d]);
    for (DocId d : deleted) b.delete_doc(d);
    return b.build();
  }

  // Callers pass temporaries, as term_scores does with the query from term(), so the returned
  // weight has to stay usable after its query is destroyed.
  std::unique_ptr<Weight> weight(const Query& q, bool scoring) const {
    return must(q.weight(scoring ? ScoringMode::enabled(searcher) : ScoringMode::disabled(searcher.schema(), &searcher)),
                "weight");
  }
  // The score of every document holding the word, from its own term weight.
  std::map<DocId, Score> term_scores(const std::string& word, RecordOption option = RecordOption::WithFreqs) const {
    // for_each also reports deleted documents, so the map has them too. The edge-case rows depend
    // on that: doc 1 is deleted there, yet a.at(1) is looked up for the expected score.
    std::map<DocId, Score> out;
    auto w = weight(*term(word, option), true);
    EXPECT_TRUE(w->for_each(segment, [&](DocId d, Score s) { out[d] = s; }).ok());
    return out;
  }
  uint32_t alive_among(const Docs& docs) const {
    // A null bitset means the segment has no deletions, and then every document counts as alive.
    // With doc 1 deleted, {0, 1, 4, 7} gives 3.
    const AliveBitSet* alive = segment.alive_bitset();
    return static_cast<uint32_t>(
        std::count_if(docs.begin(), docs.end(), [&](DocId d) { return alive == nullptr || alive->contains(d); }));
  }

  // segment must stay declared before searcher: members are initialized in declaration order, and
  // the searcher is built from the segment's schema and address.
  SegmentReader segment;
  test::SegmentsSearcher searcher;
};

Docs docs_of(const Scored& scored) {
  Docs out;
  for (const auto& [d, s] : scored) out.push_back(d);
  return out;
}

// What every entry point of a weight gives on one segment.
struct EntryPoints {
  Scored scorer;
  uint32_t count = 0;
  Scored for_each;
  Docs no_score;
  std::vector<size_t> blocks;
  Scored pruning;  // against a threshold that never rises
};

// Runs the entry points one after another on the same weight, so a weight must give its answers
// repeatedly without keeping state from an earlier walk.
EntryPoints run_all(const Weight& w, const SegmentView& segment) {
  EntryPoints r;
  auto s = must(w.scorer(segment, 1.0f), "scorer");
  // A new scorer already stands on its first match, so doc() is read before the first advance(). A
  // scorer without matches starts on TERMINATED and the loop body never runs.
  for (DocId d = s->doc(); d != TERMINATED; d = s->advance()) r.scorer.emplace_back(d, s->score());
  r.count = must(w.count(segment), "count");
  EXPECT_TRUE(w.for_each(segment, [&](DocId d, Score sc) { r.for_each.emplace_back(d, sc); }).ok());
  // The span belongs to the walk, so its ids are copied out within the callback. The block may be
  // empty, which adds a size of 0 and no ids.
  EXPECT_TRUE(w.for_each_no_score(segment, [&](std::span<const DocId> block) {
                 r.blocks.push_back(block.size());
                 r.no_score.insert(r.no_score.end(), block.begin(), block.end());
               }).ok());
  EXPECT_TRUE(w.for_each_pruning(kNoThreshold, segment, [&](DocId d, Score sc) {
                 r.pruning.emplace_back(d, sc);
                 // The returned value becomes the new threshold. Handing back negative infinity
                 // keeps it from rising, so nothing may be skipped and the result has to equal the
                 // full walk.
                 return kNoThreshold;
               }).ok());
  return r;
}

// Every entry point matches `want` (count: its alive documents); with
// scores on they agree on every score, and explain answers each document of
// the segment as the scorer does.
void expect_entry_points(const OneSegment& seg, const Weight& w, bool scoring, const Docs& want,
                         const std::string& what) {
  SCOPED_TRACE(what);
  const EntryPoints r = run_all(w, seg.segment);
  EXPECT_EQ(docs_of(r.scorer), want) << "scorer";
  // The count is the one entry point that leaves out deleted documents. With doc 1 deleted, a want
  // of {0, 1, 4, 7} is expected in full from the walks but as 3 here.
  EXPECT_EQ(r.count, seg.alive_among(want)) << "count";
  EXPECT_EQ(docs_of(r.for_each), want) << "for_each";
  EXPECT_EQ(r.no_score, want) << "for_each_no_score";
  EXPECT_EQ(docs_of(r.pruning), want) << "for_each_pruning";
  // Scores are compared bit for bit, so the walks have to sum the clauses to the same float. With
  // scores off only the matching documents are compared.
  if (scoring) {
    EXPECT_EQ(r.for_each, r.scorer);
    EXPECT_EQ(r.pruning, r.scorer);
  }
  std::map<DocId, Score> scores(r.scorer.begin(), r.scorer.end());
  // Goes over the whole segment and not just the matches, so that explain is also held to its
  // error for documents the query rejects.
  for (DocId d = 0; d < seg.segment.max_doc(); ++d) {
    Result<Explanation> e = w.explain(seg.segment, d);
    if (!scores.contains(d)) {
      // ASSERT returns from this helper only. The caller carries on with its next row or mode, and
      // SCOPED_TRACE names the row that failed.
      ASSERT_FALSE(e.ok()) << "explain of doc " << d;
      EXPECT_EQ(e.error().kind(), SkarvelError::Kind::InvalidArgument);
      EXPECT_EQ(e.error().message(), "Document #(" + std::to_string(d) + ") does not match");
      continue;
    }
    ASSERT_TRUE(e.ok()) << "explain of doc " << d << ": " << e.error().to_string();
    if (scoring) {
      EXPECT_EQ(e->description(), "BooleanClause. sum of ...");
      // Exact equality again: the explanation has to reach the same float as the scorer, not
      // merely one close to it.
      EXPECT_EQ(e->value(), scores[d]) << "explain of doc " << d;
    } else {
      // With scores off, the explanation of a match is this fixed one, whatever the clauses are.
      EXPECT_EQ(*e, Explanation("BooleanQuery with no scoring", 1.0f));
    }
  }
}

// a: 0 1 4 7; b: 0 2 6 7; c: 2 3 4 7; doc 5 is empty, doc 1 deleted.
const std::vector<std::vector<std::string>> kSmall = {{"a", "b"}, {"a"}, {"b", "c"}, {"c"}, {"a", "c", "c"},
                                                      {},         {"b"}, {"a", "b", "c"}};

// Each row runs twice, with scores on and off, through expect_entry_points. Rows that state a
// score are then walked once more to compare the scorer with the sum of the single-term scores.
TEST(BooleanWeight, EdgeCasesMatchTheSameDocumentsOnEveryEntryPoint) {
  const OneSegment seg(8, kSmall, /*deleted=*/{1});
  const auto a = seg.term_scores("a");
  const auto b = seg.term_scores("b");
  const auto c = seg.term_scores("c");
  // Stands for an optional clause: a document without the word adds 0. Rows call at() directly
  // where a match must hold the word, so a missing entry throws there.
  auto of = [](const std::map<DocId, Score>& m, DocId d) { return m.contains(d) ? m.at(d) : 0.0f; };
  const Docs every = {0, 1, 2, 3, 4, 5, 6, 7};
  struct Row {
    std::string name;
    // A factory and not a finished query: queries own their clauses and cannot be copied into the
    // table's initializer list, while a std::function can. It also gives each mode a freshly built
    // query.
    std::function<std::unique_ptr<BooleanQuery>()> query;
    // Matches in ascending order, deleted ones included.
    Docs want;
    // The score of each match with scores on; none where the row states none.
    std::function<float(DocId)> score;
  };
  auto q = [](auto make) { return std::function<std::unique_ptr<BooleanQuery>()>(make); };
  const std::vector<Row> rows = {
      {"no clauses", q([] { return std::make_unique<BooleanQuery>(clauses()); }), {}, nullptr},
      {"a lone MustNot clause", q([] { return std::make_unique<BooleanQuery>(clauses(excluded(term("a")))); }), {}, nullptr},
      {"a lone Should clause under minimum 2",
       q([] { return std::make_unique<BooleanQuery>(clauses(should(term("a"))), 2); }), {}, nullptr},
      {"a lone Must clause under minimum 1",
       q([] { return std::make_unique<BooleanQuery>(clauses(required(term("a"))), 1); }), {}, nullptr},
      {"a lone Should clause under minimum 1 is the clause",
       q([] { return std::make_unique<BooleanQuery>(clauses(should(term("a")))); }), {0, 1, 4, 7},
       [&](DocId d) { return a.at(d); }},
      {"a lone Must clause is the clause", q([] { return std::make_unique<BooleanQuery>(clauses(required(term("c")))); }),
       {2, 3, 4, 7}, [&](DocId d) { return c.at(d); }},
      {"only MustNot clauses",
       q([] { return std::make_unique<BooleanQuery>(clauses(excluded(term("a")), excluded(term("b")))); }), {}, nullptr},
      {"an empty Must clause",
       q([] { return std::make_unique<BooleanQuery>(clauses(required(empty()), should(term("a")), should(all()))); }),
       {}, nullptr},
      {"an all-docs MustNot clause",
       q([] { return std::make_unique<BooleanQuery>(clauses(should(term("a")), excluded(all()))); }), {}, nullptr},
      {"an empty MustNot clause excludes nothing",
       q([] { return std::make_unique<BooleanQuery>(clauses(required(term("a")), excluded(empty()))); }),
       {0, 1, 4, 7}, [&](DocId d) { return a.at(d); }},
      {"Should clauses with an all-docs one, minimum 1",
       q([] { return std::make_unique<BooleanQuery>(clauses(should(term("a")), should(all()), should(term("b")))); }),
       every, [&](DocId d) { return of(a, d) + of(b, d) + 1.0f; }},
      {"Should clauses with an all-docs one, minimum 0",
       q([] { return std::make_unique<BooleanQuery>(clauses(should(term("a")), should(all())), 0); }), every,
       [&](DocId d) { return of(a, d) + 1.0f; }},
      {"two all-docs Should clauses score 1.0 once",
       q([] { return std::make_unique<BooleanQuery>(clauses(should(term("a")), should(all()), should(all()))); }),
       every, [&](DocId d) { return of(a, d) + 1.0f; }},
      {"all-docs Must clauses beside a Should term",
       q([] { return std::make_unique<BooleanQuery>(clauses(required(all()), required(all()), should(term("a")))); }),
       every, [&](DocId d) { return 1.0f + of(a, d); }},
      {"an all-docs Must clause beside a term adds nothing",
       q([] { return std::make_unique<BooleanQuery>(clauses(required(all()), required(term("b")))); }),
       {0, 2, 6, 7}, [&](DocId d) { return b.at(d); }},
      {"minimum 3 over four Should clauses, two all-docs: a plain union",
       q([] {
         // The two all-docs clauses meet 2 of the minimum of 3 on every document, which leaves 3 -
         // 2 = 1 to be met by a or b. That is their union, without docs 3 and 5. The all-docs
         // clauses used up this way add no 1.0 to the score.
         return std::make_unique<BooleanQuery>(clauses(should(term("a")), should(all()), should(term("b")), should(all())), 3);
       }),
       {0, 1, 2, 4, 6, 7}, [&](DocId d) { return of(a, d) + of(b, d); }},
      {"a minimum above the Should clauses left",
       q([] { return std::make_unique<BooleanQuery>(clauses(should(term("a")), should(term("b")), should(all())), 4); }),
       {}, nullptr},
      {"a minimum above the Should clauses, none all-docs",
       q([] { return std::make_unique<BooleanQuery>(clauses(should(term("a")), should(term("b"))), 3); }), {}, nullptr},
      {"a minimum equal to the Should clauses: their intersection",
       q([] { return std::make_unique<BooleanQuery>(clauses(should(term("a")), should(term("b"))), 2); }), {0, 7},
       [&](DocId d) { return a.at(d) + b.at(d); }},
      {"three Should clauses, all required, beside a Must clause",
       q([] {
         // The minimum of 2 equals the number of Should clauses, so a and b are both required
         // beside c. a and b share docs 0 and 7, and c holds only the latter.
         return std::make_unique<BooleanQuery>(clauses(should(term("a")), required(term("c")), should(term("b"))), 2);
       }),
       {7}, [&](DocId d) { return a.at(d) + b.at(d) + c.at(d); }},
      {"minimum 2 of three: at least two",
       q([] { return std::make_unique<BooleanQuery>(clauses(should(term("a")), should(term("b")), should(term("c"))), 2); }),
       {0, 2, 4, 7}, [&](DocId d) { return of(a, d) + of(b, d) + of(c, d); }},
      {"minimum 2 of three beside an all-docs Should clause: at least one",
       q([] {
         // The all-docs clause meets one of the two, so one of a, b and c is enough. Only doc 5,
         // which has no words, drops out.
         return std::make_unique<BooleanQuery>(
             clauses(should(term("a")), should(all()), should(term("b")), should(term("c"))), 2);
       }),
       {0, 1, 2, 3, 4, 6, 7}, [&](DocId d) { return of(a, d) + of(b, d) + of(c, d); }},
      {"minimum 1 with a Must clause: the Must and a Should on each",
       q([] { return std::make_unique<BooleanQuery>(clauses(required(term("c")), should(term("a")), should(term("b"))), 1); }),
       {2, 4, 7}, [&](DocId d) { return c.at(d) + of(a, d) + of(b, d); }},
      {"Must and optional Should",
       q([] { return std::make_unique<BooleanQuery>(clauses(required(term("a")), should(term("b")))); }),
       {0, 1, 4, 7}, [&](DocId d) { return a.at(d) + of(b, d); }},
      {"Must minus MustNot",
       q([] { return std::make_unique<BooleanQuery>(clauses(required(term("a")), excluded(term("b")))); }), {1, 4},
       [&](DocId d) { return a.at(d); }},
      {"a union minus two MustNot clauses",
       q([] {
         // a or b gives {0, 1, 2, 4, 6, 7}, and c takes away 2, 4 and 7. The word the segment
         // lacks excludes nothing and must not empty the result.
         return std::make_unique<BooleanQuery>(
             clauses(should(term("a")), should(term("b")), excluded(term("c")), excluded(term("absent"))));
       }),
       {0, 1, 6}, [&](DocId d) { return of(a, d) + of(b, d); }},
      {"a union minus a nested query",
       q([] {
         // The nested query matches b and c together, docs 2 and 7, so only these leave the union
         // {0, 1, 2, 3, 4, 7}. Docs 3 and 4 hold c without b and stay.
         return std::make_unique<BooleanQuery>(
             clauses(should(term("a")), should(term("c")),
                     excluded(std::make_unique<BooleanQuery>(clauses(required(term("b")), required(term("c")))))));
       }),
       {0, 1, 3, 4}, [&](DocId d) { return of(a, d) + of(c, d); }},
      {"a term the segment lacks is an empty Should clause",
       q([] { return std::make_unique<BooleanQuery>(clauses(should(term("absent")), should(term("c")))); }),
       {2, 3, 4, 7}, [&](DocId d) { return c.at(d); }},
      {"a Must term the segment lacks",
       q([] { return std::make_unique<BooleanQuery>(clauses(required(term("absent")), should(term("c")))); }), {},
       nullptr},
  };
  for (const Row& row : rows) {
    for (bool scoring : {true, false}) {
      const auto query = row.query();
      const auto w = seg.weight(*query, scoring);
      expect_entry_points(seg, *w, scoring, row.want, row.name + (scoring ? ", scores on" : ", scores off"));
      if (!scoring || !row.score) continue;
      // A fresh scorer is needed, since a scorer moves forward only and the one used in the entry
      // point check has run to its end.
      auto s = must(w->scorer(seg.segment, 1.0f), "scorer");
      for (DocId d = s->doc(); d != TERMINATED; d = s->advance()) {
        // Compared within a few units in the last place, because the row may add the clause scores
        // in another order than the scorer does.
        EXPECT_FLOAT_EQ(s->score(), row.score(d)) << row.name << ", doc " << d;
      }
    }
  }
}

TEST(BooleanWeight, WithoutClausesTheBlockWalkCallsBackOnceWithNothing) {
  const OneSegment seg(8, kSmall);
  const auto w = seg.weight(BooleanQuery(clauses()), true);
  std::vector<size_t> blocks;
  ASSERT_TRUE(w->for_each_no_score(seg.segment, [&](std::span<const DocId> b) { blocks.push_back(b.size()); }).ok());
  // The braces make a vector with one element, 0, not an empty vector: the callback ran exactly
  // once and got an empty span. A callback must therefore not read the first id without checking
  // the size.
  EXPECT_EQ(blocks, std::vector<size_t>{0});
}

TEST(BooleanWeight, SixtyFourMatchesComeInOneFullBlockAndAnEmptyOne) {
  std::vector<std::vector<std::string>> docs(100, {"y"});
  // Docs 0 to 63 hold x and the odd ones hold z as well, so the union of x and z is exactly 64
  // documents. The other 36 hold only y and do not match.
  for (DocId d = 0; d < 64; ++d) docs[d] = d % 2 == 0 ? std::vector<std::string>{"x"} : std::vector<std::string>{"x", "z"};
  const OneSegment seg(100, docs);
  for (bool scoring : {true, false}) {
    const auto w = seg.weight(BooleanQuery(clauses(should(term("x")), should(term("z")))), scoring);
    std::vector<size_t> blocks;
    Docs got;
    ASSERT_TRUE(w->for_each_no_score(seg.segment, [&](std::span<const DocId> b) {
                   blocks.push_back(b.size());
                   got.insert(got.end(), b.begin(), b.end());
                 }).ok());
    // The matches fill one block exactly. The walk still ends with a call for what is left over,
    // and here that is nothing.
    EXPECT_EQ(blocks, (std::vector<size_t>{64, 0}));
    EXPECT_EQ(got.size(), 64u);
  }
}

// Takes the score of each match in turn as a fixed threshold. The pruned walk must give just the
// documents above it, so the document that supplied the threshold and those tied with it must be
// missing.
TEST(BooleanWeight, PruningPassesOnlyScoresStrictlyAboveTheThreshold) {
  const OneSegment seg(8, kSmall);
  // Pure term unions (block-WAND) and other shapes alike.
  std::vector<std::unique_ptr<BooleanQuery>> queries;
  queries.push_back(std::make_unique<BooleanQuery>(clauses(should(term("a")), should(term("b")))));
  queries.push_back(std::make_unique<BooleanQuery>(clauses(should(term("a")), should(term("b")), should(term("c")))));
  queries.push_back(std::make_unique<BooleanQuery>(clauses(required(term("c")), should(term("a")))));
  for (const auto& query : queries) {
    SCOPED_TRACE(query->debug());
    const auto w = seg.weight(*query, true);
    Scored all_scored;
    ASSERT_TRUE(w->for_each(seg.segment, [&](DocId d, Score s) { all_scored.emplace_back(d, s); }).ok());
    for (const auto& [doc, score] : all_scored) {
      const Score threshold = score;
      // Computed from the exhaustive walk. When the threshold is the highest score, want is empty
      // and the pruned walk must not call back at all.
      Docs want;
      for (const auto& [d, s] : all_scored) {
        if (s > threshold) want.push_back(d);
      }
      Docs got;
      ASSERT_TRUE(w->for_each_pruning(threshold, seg.segment, [&](DocId d, Score s) {
                     EXPECT_GT(s, threshold);
                     got.push_back(d);
                     // Returning the same threshold keeps it still, so the expected set does not
                     // depend on the order in which documents arrive.
                     return threshold;
                   }).ok());
      EXPECT_EQ(got, want) << "threshold " << threshold << " of doc " << doc;
    }
  }
}

TEST(BooleanWeight, ExplainsTheMatchingNonExcludedClauses) {
  const OneSegment seg(8, kSmall);
  const BooleanQuery query(clauses(required(term("a")), should(term("b")), should(term("c")), excluded(term("absent"))));
  const auto w = seg.weight(query, true);
  const Explanation e = must(w->explain(seg.segment, 4), "explain");
  // Doc 4 holds a and c, not b.
  ASSERT_TRUE(e.details().has_value());
  // The Should clause on b does not match doc 4 and the excluded clause takes no part in the
  // explanation, which leaves two details in clause order: a, then c.
  ASSERT_EQ(e.details()->size(), 2u);
  const auto a = seg.term_scores("a");
  const auto c = seg.term_scores("c");
  EXPECT_EQ((*e.details())[0].value(), a.at(4));
  EXPECT_EQ((*e.details())[1].value(), c.at(4));
  EXPECT_FLOAT_EQ(e.value(), a.at(4) + c.at(4));
  const Result<Explanation> missing = w->explain(seg.segment, 5);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "Document #(5) does not match");
  // TERMINATED is the end marker and not a document, so explain has to answer with an error here
  // as well.
  EXPECT_FALSE(w->explain(seg.segment, TERMINATED).ok());
}

// The boost is an argument of scorer(), so one weight can serve both scorers. If any clause missed
// the boost, the sum would fall short of twice the plain score on documents holding that clause's
// word.
TEST(BooleanWeight, TheBoostReachesEveryClause) {
  const OneSegment seg(8, kSmall);
  const BooleanQuery query(clauses(should(term("a")), should(term("b"))));
  const auto w = seg.weight(query, true);
  auto plain = must(w->scorer(seg.segment, 1.0f), "scorer");
  auto boosted = must(w->scorer(seg.segment, 2.0f), "scorer");
  for (DocId d = plain->doc(); d != TERMINATED; d = plain->advance()) {
    // The two scorers move in step. Comparing scores only makes sense while both stand on the same
    // document, so this check stops the test before a mismatch carries on.
    ASSERT_EQ(boosted->doc(), d);
    EXPECT_FLOAT_EQ(boosted->score(), 2.0f * plain->score());
    boosted->advance();
  }
}

TEST(BooleanQuery, AllShouldClausesDefaultToMinimumOneAndAnyOtherToZero) {
  // No clauses at all counts as 0 and not as a query whose clauses are all Should.
  EXPECT_EQ(BooleanQuery(clauses()).minimum_number_should_match(), 0u);
  EXPECT_EQ(BooleanQuery(clauses(should(term("a")), should(term("b")))).minimum_number_should_match(), 1u);
  EXPECT_EQ(BooleanQuery(clauses(should(term("a")), required(term("b")))).minimum_number_should_match(), 0u);
  EXPECT_EQ(BooleanQuery(clauses(excluded(term("a")))).minimum_number_should_match(), 0u);
  // An explicit minimum is kept as given, even above the number of clauses. Such a query then
  // matches nothing, as the edge-case rows show.
  EXPECT_EQ(BooleanQuery(clauses(should(term("a"))), 7).minimum_number_should_match(), 7u);
}

TEST(BooleanQuery, ShowsItsClausesAndMinimumAndClonesThem) {
  const BooleanQuery query(clauses(should(term("a")), required(term("b")), excluded(term("c"))), 1);
  const std::string want =
      "BooleanQuery { subqueries: [(Should, TermQuery(Term(field=0, type=Str, \"a\"))), "
      "(Must, TermQuery(Term(field=0, type=Str, \"b\"))), (MustNot, TermQuery(Term(field=0, type=Str, \"c\")))], "
      "minimum_number_should_match: 1 }";
  EXPECT_EQ(query.debug(), want);
  EXPECT_EQ(BooleanQuery(clauses()).debug(), "BooleanQuery { subqueries: [], minimum_number_should_match: 0 }");
  const auto copy = query.box_clone();
  // Checked through a pointer first, so that the reference casts below cannot throw std::bad_cast.
  ASSERT_NE(dynamic_cast<const BooleanQuery*>(copy.get()), nullptr);
  EXPECT_EQ(copy->debug(), want);
  const auto& copied = dynamic_cast<const BooleanQuery&>(*copy).subqueries();
  ASSERT_EQ(copied.size(), 3u);
  for (size_t i = 0; i < copied.size(); ++i) {
    EXPECT_EQ(copied[i].first, query.subqueries()[i].first);
    // Clauses own their queries, so a clone needs its own copy of each one; a pointer shared
    // between the two would be deleted twice.
    EXPECT_NE(copied[i].second.get(), query.subqueries()[i].second.get()) << "a copy of its own";
  }
  EXPECT_EQ(dynamic_cast<const BooleanQuery&>(*copy).minimum_number_should_match(), 1u);
}

TEST(BooleanQuery, VisitsTheTermsOfEveryClauseInOrderMustNotIncluded) {
  const BooleanQuery query(clauses(
      excluded(term("c")), should(std::make_unique<BooleanQuery>(clauses(required(term("b")), should(term("a"))))),
      should(all())));
  std::vector<std::string> seen;
  query.query_terms([&](const Term& t, bool positions) {
    EXPECT_FALSE(positions);
    seen.push_back(std::string(t.value_bytes()));
  });
  // Terms come in clause order and not sorted or grouped by occur: the excluded c first, then b
  // and a from inside the nested query. The all-docs clause has none to give.
  EXPECT_EQ(seen, (std::vector<std::string>{"c", "b", "a"}));
}

TEST(BooleanQuery, TheFirstClauseWeightErrorIsReturned) {
  // Field 1 of the segment is a text field that is not indexed.
  test::MemorySegmentBuilder b(2);
  // Field 2 is the only field added, so the first clause below gets its weight. The next one, on
  // field 1, fails, and its error is what the whole query returns.
  b.add_field(2, RecordOption::WithFreqs);
  b.add_text(0, 2, {"a"});
  const SegmentReader segment = b.build();
  const test::SegmentsSearcher searcher(segment.schema(), {&segment});
  const BooleanQuery query(clauses(should(std::make_unique<TermQuery>(Term::from_text(2, "a"), RecordOption::Basic)),
                                   required(std::make_unique<TermQuery>(Term::from_text(1, "a"), RecordOption::Basic)),
                                   excluded(std::make_unique<TermQuery>(Term::from_text(0, "a"), RecordOption::Basic))));
  // The error must come up with scores on and off alike; here the disabled mode is made without a
  // searcher.
  for (const ScoringMode& mode : {ScoringMode::enabled(searcher), ScoringMode::disabled(searcher.schema())}) {
    const auto w = query.weight(mode);
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().kind(), SkarvelError::Kind::SchemaError);
    EXPECT_EQ(w.error().message(), "Field \"f1\" is not indexed.");
  }
}

// A random boolean tree over the words w0..w7 and the fixed clauses.
struct Node {
  enum Kind { Word, AllDocs, NoDocs, Const, Boolean } kind = Word;
  std::string word;
  RecordOption option = RecordOption::WithFreqs;
  Score const_score = 0;             // Const: around a word
  Occur occur = Occur::Should;       // as a clause of its parent
  std::vector<Node> kids;            // Boolean
  std::optional<uint64_t> minimum;   // Boolean: none for the default

  // Looks through the whole tree, MustNot branches included. The random test uses it to skip the
  // score comparison with the model, while matching documents are compared for all trees.
  bool has_all_docs() const {
    if (kind == AllDocs) return true;
    return std::any_of(kids.begin(), kids.end(), [](const Node& k) { return k.has_all_docs(); });
  }
  // Builds a new query on each call, recursively, so the tree can be reused. Without a minimum it
  // takes the constructor that picks the default, so that the default rule is tested as well.
  std::unique_ptr<Query> query() const {
    switch (kind) {
      case Word: return term(word, option);
      case AllDocs: return all();
      case NoDocs: return empty();
      case Const: return std::make_unique<ConstScoreQuery>(term(word, option), const_score);
      case Boolean: {
        std::vector<QueryClause> c;
        for (const Node& kid : kids) c.emplace_back(kid.occur, kid.query());
        if (minimum) return std::make_unique<BooleanQuery>(std::move(c), *minimum);
        return std::make_unique<BooleanQuery>(std::move(c));
      }
    }
    // Each kind returns in the switch; this line is for a value outside the enum.
    return nullptr;
  }
};

// The lower of two draws favours small numbers: w0 comes up with chance 15/64 and w7 with 1/64.
// The segments thus get common and rare words, and queries use both.
std::string random_word(std::mt19937_64& rng) { return "w" + std::to_string(std::min(rng() % 8, rng() % 8)); }

// The root is always a boolean query.
Node random_tree(std::mt19937_64& rng, int depth, bool root = true) {
  Node n;
  // The root is boolean as long as depth is at least 1, which the caller ensures by passing 1 + t
  // % 3. Below the root, one node in five becomes a leaf before the depth runs out.
  if (depth == 0 || (!root && rng() % 5 == 0)) {
    const uint64_t pick = rng() % 20;
    // Out of 20 draws, 15 give a word, 2 a constant score around a word, 2 an all-docs clause and
    // 1 an empty clause.
    n.kind = pick < 15 ? Node::Word : pick < 17 ? Node::Const : pick < 19 ? Node::AllDocs : Node::NoDocs;
    n.word = random_word(rng);
    if (rng() % 8 == 0) n.option = RecordOption::Basic;
    // Gives 0, 0.5 or 1.0. A score of 0 is wanted: such a document still matches and must not be
    // taken for a miss.
    n.const_score = static_cast<Score>(rng() % 3) * 0.5f;
    return n;
  }
  n.kind = Node::Boolean;
  // Between 0 and 4 clauses, so a boolean query without any clauses turns up too, also nested in
  // others.
  const size_t kids = rng() % 5;
  size_t shoulds = 0;
  for (size_t i = 0; i < kids; ++i) {
    const uint64_t pick = rng() % 10;
    const Occur occur = pick < 5 ? Occur::Should : pick < 8 ? Occur::Must : Occur::MustNot;
    shoulds += occur == Occur::Should ? 1 : 0;
    n.kids.push_back(random_tree(rng, depth - 1, false));
    n.kids.back().occur = occur;
  }
  // Half the nodes keep the default. The others get a value from 0 to one above the number of
  // Should clauses; with two of them that is 0 to 3, and 3 cannot be met.
  if (rng() % 2 == 0) n.minimum = rng() % (shoulds + 2);
  return n;
}

// The documents (deleted ones included) a tree matches, and with scores on
// their scores, by the clauses' meaning alone.
struct Model {
  const OneSegment& seg;
  const std::vector<std::vector<std::string>>& docs;
  std::map<std::pair<std::string, RecordOption>, std::map<DocId, Score>> word_scores;

  // Read without frequencies, a word scores as if it occurred once.
  const std::map<DocId, Score>& scores_of(const std::string& word, RecordOption option) {
    const auto key = std::make_pair(word, option);
    auto it = word_scores.find(key);
    // Filled on first use, once for each word and option. A std::map keeps its elements in place
    // when others are added, so the returned reference stays valid.
    if (it == word_scores.end()) it = word_scores.emplace(key, seg.term_scores(word, option)).first;
    return it->second;
  }

  // Per doc, its score when it matches.
  std::vector<std::optional<double>> eval(const Node& n) {
    const uint32_t max_doc = seg.segment.max_doc();
    // An empty optional means no match. It is kept apart from a score of 0, which a constant-score
    // clause can give. Sums are held as double to keep the model's own rounding small.
    std::vector<std::optional<double>> out(max_doc);
    switch (n.kind) {
      case Node::Word:
      case Node::Const:
        for (DocId d = 0; d < max_doc; ++d) {
          // Whether a word matches is read from the source text and not from the segment, so the
          // model can disagree with the index. Only the score comes from the term's own weight,
          // and at() throws if that weight did not report the document.
          if (d < docs.size() && std::count(docs[d].begin(), docs[d].end(), n.word) > 0) {
            out[d] = n.kind == Node::Const ? n.const_score : scores_of(n.word, n.option).at(d);
          }
        }
        return out;
      case Node::AllDocs:
        std::fill(out.begin(), out.end(), 1.0);
        return out;
      case Node::NoDocs: return out;
      case Node::Boolean: break;
    }
    size_t shoulds = 0, musts = 0;
    for (const Node& kid : n.kids) {
      shoulds += kid.occur == Occur::Should;
      musts += kid.occur == Occur::Must;
    }
    // Repeats the query's default: 1 when there are clauses and all are Should, otherwise 0. Two
    // Should clauses beside a MustNot one give 0, yet a document still needs one of the two, which
    // the last loop below sees to.
    const uint64_t minimum = n.minimum.value_or(!n.kids.empty() && shoulds == n.kids.size() ? 1 : 0);
    std::vector<size_t> matched_should(max_doc, 0);
    std::vector<bool> ok(max_doc, true);
    std::vector<double> score(max_doc, 0.0);
    for (const Node& kid : n.kids) {
      const Occur occur = kid.occur;
      const auto k = eval(kid);
      for (DocId d = 0; d < max_doc; ++d) {
        // An excluded clause can only rule a document out. The continue keeps its score from being
        // added to the sum.
        if (occur == Occur::MustNot) {
          if (k[d]) ok[d] = false;
          continue;
        }
        // Added even when another clause rules the document out; the sum is then dropped, because
        // only matching documents are copied to the result.
        if (k[d]) score[d] += *k[d];
        if (occur == Occur::Must && !k[d]) ok[d] = false;
        if (occur == Occur::Should && k[d]) ++matched_should[d];
      }
    }
    for (DocId d = 0; d < max_doc; ++d) {
      // Without a minimum, Should clauses are optional beside Must ones and
      // a union without them; with no positive clause nothing matches.
      const bool positive = minimum > 0 ? matched_should[d] >= minimum
                            : musts > 0 ? true
                                        : shoulds > 0 && matched_should[d] >= 1;
      if (ok[d] && positive) out[d] = score[d];
    }
    return out;
  }
};

Docs matching(const std::vector<std::optional<double>>& m) {
  Docs out;
  for (DocId d = 0; d < m.size(); ++d) {
    if (m[d]) out.push_back(d);
  }
  return out;
}

// The best k of (doc, score) by score, ties to the lower doc.
Scored best(Scored all_scored, size_t k) {
  // The stable sort leaves equal scores in the order they came, so ties go to the lower doc
  // provided the input has them in document order. In pruned_best a new document is appended
  // behind the kept ones, which preserves that.
  std::stable_sort(all_scored.begin(), all_scored.end(), [](const auto& x, const auto& y) { return x.second > y.second; });
  if (all_scored.size() > k) all_scored.resize(k);
  return all_scored;
}

// for_each_pruning with a callback keeping the best k, the threshold the
// k-th score once it has k.
Scored pruned_best(const Weight& w, const SegmentView& segment, size_t k) {
  Scored kept;
  EXPECT_TRUE(w.for_each_pruning(kNoThreshold, segment, [&](DocId d, Score s) {
                 kept.emplace_back(d, s);
                 kept = best(std::move(kept), k);
                 // For k = 2 and scores 1, 3, 2 in document order, the thresholds returned are
                 // negative infinity, 1 and 2. A later document that ties with the k-th score is
                 // not passed, in line with ties going to the lower doc. k must be at least 1, or
                 // back() would be called on an empty list.
                 return kept.size() == k ? kept.back().second : kNoThreshold;
               }).ok());
  return kept;
}

TEST(BooleanWeight, RandomTreesAgreeWithASetModelOnEveryEntryPoint) {
  const uint64_t seed = kavro::test::test_seed();
  std::mt19937_64 rng(seed);
  const size_t cases = kavro::test::sanitized_steps(30);
  for (size_t c = 0; c < cases; ++c) {
    // At least one document, up to 1500 in every third case and up to 120 in the others.
    const auto max_doc = static_cast<uint32_t>(1 + rng() % (c % 3 == 0 ? 1500 : 120));
    std::vector<std::vector<std::string>> docs(max_doc);
    for (auto& d : docs) {
      // From 0 to 9 words, so documents without any text occur and only an all-docs clause can
      // match them.
      const size_t len = rng() % 10;
      for (size_t i = 0; i < len; ++i) d.push_back(random_word(rng));
    }
    Docs deleted;
    for (DocId d = 0; d < max_doc; ++d) {
      if (rng() % 10 == 0) deleted.push_back(d);
    }
    const OneSegment seg(max_doc, docs, deleted);
    // Made anew for each segment, as its cached word scores belong to that one.
    Model model{seg, docs, {}};
    for (int t = 0; t < 20; ++t) {
      const Node tree = random_tree(rng, 1 + t % 3);
      const auto query = tree.query();
      const auto expected = model.eval(tree);
      const Docs want = matching(expected);
      // Failure messages carry the query and the seed, since the whole run follows from the seed.
      const std::string what = query->debug() + ", seed " + std::to_string(seed);
      for (bool scoring : {true, false}) {
        const auto w = seg.weight(*query, scoring);
        const EntryPoints r = run_all(*w, seg.segment);
        ASSERT_EQ(docs_of(r.scorer), want) << what;
        ASSERT_EQ(r.count, seg.alive_among(want)) << what;
        ASSERT_EQ(docs_of(r.for_each), want) << what;
        ASSERT_EQ(r.no_score, want) << what;
        ASSERT_EQ(docs_of(r.pruning), want) << what;
        if (!scoring) continue;
        ASSERT_EQ(r.for_each, r.scorer) << what;
        // Which shapes count an all-docs clause's 1.0 is the assembly's
        // choice; the model leaves them out.
        if (!tree.has_all_docs()) {
          for (const auto& [d, s] : r.scorer) {
            // The tolerance is relative above 1 and a flat 1e-5 below it. The model adds doubles
            // in clause order, so its sum can differ from the scorer's float in the last digits.
            ASSERT_NEAR(s, *expected[d], 1e-5 * std::max(1.0, *expected[d])) << what << ", doc " << d;
          }
        }
        for (int i = 0; i < 3; ++i) {
          const DocId d = static_cast<DocId>(rng() % max_doc);
          const Result<Explanation> e = w->explain(seg.segment, d);
          // Only whether explain succeeds is compared, on three documents drawn at random; they
          // may or may not match.
          ASSERT_EQ(e.ok(), expected[d].has_value()) << what << ", explain of doc " << d;
        }
        // A raising threshold passes what exhaustive iteration ranks
        // best. Scores summed in another order may differ in the last
        // bits, so ties are compared by score.
        const size_t k = 1 + rng() % 10;
        const Scored want_best = best(r.for_each, k);
        const Scored got_best = pruned_best(*w, seg.segment, k);
        ASSERT_EQ(got_best.size(), want_best.size()) << what;
        for (size_t i = 0; i < want_best.size(); ++i) {
          ASSERT_NEAR(got_best[i].second, want_best[i].second, 1e-5f * std::max(1.0f, want_best[i].second)) << what;
          // The count includes the ranked document itself, so more than one means a tie within the
          // tolerance. Tied documents may trade places through rounding, and their ids are then
          // left unchecked.
          const bool tied = std::count_if(r.for_each.begin(), r.for_each.end(), [&](const auto& x) {
                              return std::abs(x.second - want_best[i].second) <= 1e-5f * std::max(1.0f, x.second);
                            }) > 1;
          if (!tied) {
            ASSERT_EQ(got_best[i].first, want_best[i].first) << what << ", rank " << i;
          }
        }
      }
    }
  }
}

TEST(BooleanWeight, PrunedTermUnionsAgreeWithExhaustiveIterationAtEveryThresholdRise) {
  const uint64_t seed = kavro::test::test_seed();
  std::mt19937_64 rng(seed);
  // Many documents per word, over several postings blocks, lengths far
  // apart so that block bounds differ; a few documents repeat a word.
  const uint32_t max_doc = 3000;
  std::vector<std::vector<std::string>> docs(max_doc);
  for (auto& d : docs) {
    // Three documents in four have 1 to 6 words, the fourth 1 to 60.
    const size_t len = 1 + (rng() % 4 == 0 ? rng() % 60 : rng() % 6);
    for (size_t i = 0; i < len; ++i) d.push_back(random_word(rng));
    if (rng() % 50 == 0) d.insert(d.end(), 5, d.front());
  }
  Docs deleted;
  // Every seventh document is deleted. Both walks still report them, so the comparison below needs
  // no filtering.
  for (DocId d = 0; d < max_doc; d += 7) deleted.push_back(d);
  const OneSegment seg(max_doc, docs, deleted);
  for (int t = 0; t < static_cast<int>(kavro::test::sanitized_steps(40)); ++t) {
    std::vector<QueryClause> c;
    const size_t words = 2 + rng() % 4;
    // Draws words evenly and may pick the same one twice, so a union can hold a repeated clause.
    for (size_t i = 0; i < words; ++i) c.push_back(should(term("w" + std::to_string(rng() % 8))));
    const BooleanQuery query(std::move(c));
    const auto w = seg.weight(query, true);
    Scored exhaustive;
    ASSERT_TRUE(w->for_each(seg.segment, [&](DocId d, Score s) { exhaustive.emplace_back(d, s); }).ok());
    // A small k raises the threshold after few matches and lets the walk skip early; with 100 it
    // stays at negative infinity until 100 matches have been kept.
    for (size_t k : {size_t{1}, size_t{10}, size_t{100}}) {
      const Scored want = best(exhaustive, k);
      const Scored got = pruned_best(*w, seg.segment, k);
      ASSERT_EQ(got.size(), want.size()) << query.debug() << ", seed " << seed;
      for (size_t i = 0; i < want.size(); ++i) {
        // Ranks are compared by score alone, because documents with nearly equal scores may come
        // in either order.
        ASSERT_NEAR(got[i].second, want[i].second, 1e-5f * want[i].second) << query.debug() << ", rank " << i;
      }
    }
  }
}

TEST(TermSetQueryAsAQuery, ItsWeightIsABooleanWeightThatOnlyMatches) {
  test::MemorySegmentBuilder b(6);
  b.add_field(0, RecordOption::WithFreqs);
  b.add_field(1, RecordOption::WithFreqs);
  const std::vector<std::vector<std::string>> title = {{"a"}, {"b"}, {"a", "c"}, {}, {"c"}, {"d"}};
  const std::vector<std::vector<std::string>> body = {{"x"}, {}, {"y"}, {"y", "a"}, {}, {"x"}};
  for (DocId d = 0; d < 6; ++d) {
    b.add_text(d, 0, title[d]);
    b.add_text(d, 1, body[d]);
  }
  b.delete_doc(4);
  const SegmentReader segment = b.build();
  const test::SegmentsSearcher searcher(segment.schema(), {&segment});
  // The terms are given out of order and over two fields, to show that the query groups them by
  // field and sorts them itself.
  const TermSetQuery query({Term::from_text(1, "y"), Term::from_text(0, "c"), Term::from_text(0, "a")});
  for (const ScoringMode& mode : {ScoringMode::enabled(searcher), ScoringMode::disabled(searcher.schema())}) {
    const auto w = must(query.weight(mode), "weight");
    const auto* boolean = dynamic_cast<const BooleanWeight<NoOpCombiner>*>(w.get());
    ASSERT_NE(boolean, nullptr);
    EXPECT_EQ(boolean->minimum_number_should_match(), 1u);
    // Holds for both modes of the loop: a term set does not score even when scoring is asked for.
    EXPECT_FALSE(boolean->scoring_enabled());
    // Three terms but two clauses: one for each field, with an automaton over that field's terms.
    ASSERT_EQ(boolean->clauses().size(), 2u);
    for (const auto& [occur, clause] : boolean->clauses()) {
      EXPECT_EQ(occur, Occur::Should);
      EXPECT_NE(dynamic_cast<const AutomatonWeight*>(clause.get()), nullptr);
    }
    Scored got;
    ASSERT_TRUE(w->for_each(segment, [&](DocId d, Score s) { got.emplace_back(d, s); }).ok());
    // Field 0 gives docs 0, 2 and 4 and field 1 gives 2 and 3. Doc 2 matches in both and still
    // scores 1.0, not 2.0. Doc 4 is deleted, so the walk lists it while the count stops at 3.
    EXPECT_EQ(got, (Scored{{0, 1.0f}, {2, 1.0f}, {3, 1.0f}, {4, 1.0f}}));
    EXPECT_EQ(must(w->count(segment), "count"), 3u);
  }
  EXPECT_EQ(must(query.count(searcher), "count"), 3u);
  EXPECT_EQ(must(query.explain(searcher, DocAddress{0, 3}), "explain"), Explanation("BooleanQuery with no scoring", 1.0f));
  EXPECT_EQ(query.debug(),
            "TermSetQuery { terms_map: {Field(0): [Term(field=0, type=Str, \"a\"), Term(field=0, type=Str, \"c\")], "
            "Field(1): [Term(field=1, type=Str, \"y\")]} }");
  const auto copy = query.box_clone();
  ASSERT_NE(dynamic_cast<const TermSetQuery*>(copy.get()), nullptr);
  EXPECT_EQ(copy->debug(), query.debug());
}

TEST(TermSetQueryAsAQuery, OneFieldIsItsAutomatonScorerWithTheBoost) {
  test::MemorySegmentBuilder b(3);
  b.add_field(0, RecordOption::Basic);
  b.add_text(0, 0, {"a"});
  b.add_text(2, 0, {"b"});
  const SegmentReader segment = b.build();
  // The query is a temporary and is gone after this statement, so the weight must not refer back
  // to it.
  const auto w = must(TermSetQuery({Term::from_text(0, "b")}).weight(ScoringMode::disabled(segment.schema())), "weight");
  auto s = must(w->scorer(segment, 3.0f), "scorer");
  EXPECT_EQ(s->doc(), 2u);
  // The boost shows in the score although scoring is disabled, as the automaton scorer gives its
  // matches the boost as a constant score.
  EXPECT_EQ(s->score(), 3.0f);
  EXPECT_EQ(s->advance(), TERMINATED);
}

}  // namespace
}  // namespace skarvel
