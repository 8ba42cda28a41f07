// The intersection, the exclusion and the minimum-match union on the rows
// their contracts list that the clause-scorer tests leave open: seek_danger
// answers, full buffers, counts, and the term-scorer forms over real
// postings beside the buffered union.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "skarvel/src/query/buffered_union.h"
#include "skarvel/src/query/exclusion.h"
#include "skarvel/src/query/intersection.h"
#include "skarvel/src/query/min_should_union.h"
#include "skarvel/src/query/score_combiner.h"
#include "skarvel/src/query/term_scorer.h"
#include "skarvel/tests/query/term_union_corpus.h"
#include "skarvel/tests/support/docset_contract.h"
#include "skarvel/tests/support/vec_docset.h"

namespace skarvel {
namespace {

using Boxes = std::vector<std::unique_ptr<Scorer>>;
using Docs = std::vector<DocId>;
using Buffer = std::array<DocId, COLLECT_BLOCK_BUFFER_LEN>;

Boxes sets(const std::vector<Docs>& all) {
  Boxes out;
  // An empty list still makes a member, one that holds no document, so `{}` in a row counts
  // towards the number of sets without ever matching.
  for (const Docs& d : all) out.push_back(std::make_unique<test::VecDocSet>(d));
  return out;
}

// `n` is how many documents come out, not a bound on them: upto(4, 3) gives 0, 3, 6, 9.
Docs upto(DocId n, DocId step = 1) {
  Docs out;
  for (DocId d = 0; d < n; ++d) out.push_back(d * step);
  return out;
}

// fill_buffer's successive answers until one is short.
std::vector<size_t> fills(DocSet& s) {
  std::vector<size_t> out;
  Buffer b{};
  // `n` starts at the full length so that the first call is made. The short answer that ends the
  // loop is kept too: 100 documents give 64, 36, and exactly 64 give 64, 0, since a full buffer
  // does not tell that the set has ended.
  for (size_t n = COLLECT_BLOCK_BUFFER_LEN; n == COLLECT_BLOCK_BUFFER_LEN;) out.push_back(n = s.fill_buffer(DocBuffer(b)));
  return out;
}

TEST(CombinatorAcceptance, FullBuffersLeaveEachFormOnTerminatedThenEmpty) {
  struct Row {
    std::string name;
    // A factory, because draining uses a scorer up and a move-only pointer could not be copied out
    // of the initializer list.
    std::function<std::unique_ptr<Scorer>()> make;
    std::vector<size_t> want;
  };
  // In the unions a document needs two of the three members. With 0..99, nothing and 0..149, the
  // documents from 100 on have one match each and drop out, which leaves 100.
  const std::vector<Row> rows = {
      {"intersection of exactly 64", [] { return intersect_scorers(sets({upto(64), upto(200)}), 200); }, {64, 0}},
      {"intersection of 100", [] { return intersect_scorers(sets({upto(100), upto(300)}), 300); }, {64, 36}},
      {"exclusion of exactly 64",
       [] { return std::make_unique<ExcludeOne>(std::move(sets({upto(64)})[0]), std::move(sets({{}})[0])); },
       {64, 0}},
      {"two-of-three union of exactly 64",
       [] { return MinMatchUnion<SumCombiner>::create(sets({upto(64), upto(64), {}}), 2, SumCombiner{}); },
       {64, 0}},
      {"two-of-three union of 100",
       [] { return MinMatchUnion<NoOpCombiner>::create(sets({upto(100), {}, upto(150)}), 2, NoOpCombiner{}); },
       {64, 36}},
  };
  for (const Row& row : rows) {
    auto s = row.make();
    EXPECT_EQ(fills(*s), row.want) << row.name;
    EXPECT_EQ(s->doc(), TERMINATED) << row.name;
    Buffer b{};
    // One more call after the short answer: a finished set must go on answering 0.
    EXPECT_EQ(s->fill_buffer(DocBuffer(b)), 0u) << row.name;
  }
}

TEST(CombinatorAcceptance, SeekDangerAnswers) {
  struct Row {
    std::string name;
    std::function<std::unique_ptr<Scorer>()> make;
    DocId target;
    SeekDangerResult want;
  };
  // A miss may name a mere lower bound. For target 5 the first set holds it and the second lands
  // on 7, so the answer is 7, although the first set lacks 7 and the next common document is 9.
  const std::vector<Row> rows = {
      {"intersection: a member's miss comes back unchanged",
       [] { return intersect_scorers(sets({{1, 5, 9}, {1, 7, 9}}), 20); }, 5, {false, 7}},
      {"intersection: all hold it", [] { return intersect_scorers(sets({{1, 5, 9}, {1, 7, 9}}), 20); }, 9, {true, 9}},
      {"intersection: past the end", [] { return intersect_scorers(sets({{1}, {1}}), 20); }, TERMINATED,
       {false, TERMINATED}},
      {"exclusion: an excluded target names the next kept document",
       [] { return std::make_unique<ExcludeOne>(std::move(sets({{1, 4, 6}})[0]), std::move(sets({{4}})[0])); }, 4,
       {false, 6}},
      {"exclusion: a target behind the current document", [] {
         return std::make_unique<ExcludeOne>(std::move(sets({{3, 6}})[0]), std::move(sets({{1}})[0]));
       }, 2, {false, 3}},
      {"exclusion: running out", [] {
         // From 1, the next document at or after 2 is 4, which is excluded, so nothing is left.
         return std::make_unique<ExcludeOne>(std::move(sets({{1, 4}})[0]), std::move(sets({{4}})[0]));
       }, 2, {false, TERMINATED}},
      {"two-of-three union: a miss", [] {
         // The matches are 1, 3 and 8, so 4 is missed and 8 comes next.
         return MinMatchUnion<SumCombiner>::create(sets({{1, 3, 8}, {3, 8}, {1}}), 2, SumCombiner{});
       }, 4, {false, 8}},
      {"two-of-three union: past the end", [] {
         return MinMatchUnion<SumCombiner>::create(sets({{1}, {1}, {}}), 2, SumCombiner{});
       }, TERMINATED, {false, TERMINATED}},
  };
  for (const Row& row : rows) {
    auto s = row.make();
    // Read before the call, since seek_danger may move the scorer. A target of TERMINATED must
    // leave it where it was.
    const DocId before = s->doc();
    EXPECT_EQ(s->seek_danger(row.target), row.want) << row.name;
    if (row.target == TERMINATED) EXPECT_EQ(s->doc(), before) << row.name;
  }
}

TEST(CombinatorAcceptance, MinMatchUnionCountsFromItsCurrentDocument) {
  // Every document below 20 is alive but 7, which the union matches: the four matches 1, 3, 7, 9
  // count as three.
  const ReadOnlyBitSet alive = test::alive_bitset(20, [](DocId d) { return d != 7; });
  auto a = MinMatchUnion<SumCombiner>::create(sets({{1, 3, 7, 9}, {3, 7, 9}, {1}}), 2, SumCombiner{});
  EXPECT_EQ(a->count(alive), 3u);  // 1, 3, 9
  auto b = MinMatchUnion<SumCombiner>::create(sets({{1, 3, 7, 9}, {3, 7, 9}, {1}}), 2, SumCombiner{});
  b->advance();
  // The current document is part of the count, and so is 7, as no alive set is given.
  EXPECT_EQ(b->count_including_deleted(), 3u);  // 3, 7, 9
  auto c = MinMatchUnion<SumCombiner>::create(sets({{}, {}, {}}), 2, SumCombiner{});
  // With no match at all the union is at its end from creation, before any advance.
  EXPECT_EQ(c->doc(), TERMINATED);
  EXPECT_EQ(c->count_including_deleted(), 0u);
}

// The term forms of the combinators over one segment's postings, with a
// buffered union of term scorers as a member, agree with the model.
TEST(CombinatorAcceptance, TermFormsOverRealPostingsAgreeWithTheModel) {
  // A fixed seed, so that a failure comes back on the next run.
  std::mt19937_64 rng(11);
  const auto corpus = test::TermCorpus::random(rng, 6000, 8, 12);
  const SegmentReader seg = corpus.build();
  auto docs_of = [&](const std::string& t) {
    Docs out;
    // The model takes only the document ids and drops the sums. They must come in ascending order,
    // for the binary searches below.
    for (const auto& [d, s] : test::exhaustive_sums(corpus, seg, {t})) out.push_back(d);
    return out;
  };
  const Docs a = docs_of("w0"), b = docs_of("w2"), c = docs_of("w5"), e = docs_of("w7");
  Docs want;
  for (DocId d : a) {
    const bool in_b = std::binary_search(b.begin(), b.end(), d);
    const bool in_c = std::binary_search(c.begin(), c.end(), d);
    const bool in_e = std::binary_search(e.begin(), e.end(), d);
    // A document with w0, w2 and w7 but no w5 passes the union and is then taken out by the
    // exclusion, so what stays has w5 and not w7.
    if (in_b && (in_c || in_e) && !in_e) want.push_back(d);
  }
  test::ContractOptions opt;
  opt.alive = seg.alive_bitset();
  test::check_docset_contract("(w0 w2 (w5 | w7)) - w7", want, [&] {
    Boxes must = test::term_scorers(corpus, seg, {"w0", "w2"});
    must.push_back(SumUnionFactory().buffered_union(test::term_scorers(corpus, seg, {"w5", "w7"}), 6000));
    auto inter = intersect_scorers(std::move(must), 6000);
    // Without this the contract could hold on a general intersection and the term form would go
    // untested.
    EXPECT_NE(dynamic_cast<IntersectionTerms*>(inter.get()), nullptr);
    auto excluded = test::term_scorer(corpus, seg, "w7");
    // The cast is unchecked: it relies on term_scorer handing back a TermScorer, which is moved
    // out of its box.
    return std::make_unique<ExcludeTerm>(std::move(inter), std::move(static_cast<TermScorer&>(*excluded)));
  }, 5, opt);
}

}  // namespace
}  // namespace skarvel
