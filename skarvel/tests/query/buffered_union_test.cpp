// The buffered union against a set model in all four kinds (term scorers by
// value or boxed members, summed or unscored), across several windows, and
// its edge cases as rows.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "skarvel/src/query/buffered_union.h"
#include "skarvel/src/query/buffered_union_impl.h"
#include "skarvel/tests/query/term_union_corpus.h"
#include "skarvel/tests/support/docset_contract.h"
#include "skarvel/tests/support/vec_docset.h"
#include "support/sanitizers.h"
#include "support/seed.h"

namespace skarvel {
namespace {

using Boxes = std::vector<std::unique_ptr<Scorer>>;
using Docs = std::vector<DocId>;
using test::VecDocSet;

const SumUnionFactory kSum;
const NoOpUnionFactory kNoOp;

// Member m scores (m + 1) + d / 10000 on document d.
Score member_score(size_t m, DocId d) { return static_cast<Score>(m + 1) + static_cast<Score>(d) / 10000.0f; }

// The position of a set is its member number, and so decides its scores. Tests rely on this when
// they spell out an expected sum as member_score(0, d) + member_score(1, d).
Boxes members(const std::vector<Docs>& sets) {
  Boxes out;
  for (size_t m = 0; m < sets.size(); ++m) {
    std::vector<Score> scores;
    for (DocId d : sets[m]) scores.push_back(member_score(m, d));
    out.push_back(std::make_unique<VecDocSet>(sets[m], scores));
  }
  return out;
}

// The expected union, each document once with its scores added up. A new map entry starts at 0, so
// document 5 in members 0 and 1 ends at 1.0005 + 2.0005 = 3.001.
std::map<DocId, Score> union_model(const std::vector<Docs>& sets) {
  std::map<DocId, Score> out;
  for (size_t m = 0; m < sets.size(); ++m) {
    for (DocId d : sets[m]) out[d] += member_score(m, d);
  }
  return out;
}

Docs keys(const std::map<DocId, Score>& m) {
  Docs out;
  for (const auto& [d, s] : m) out.push_back(d);
  return out;
}

// Starts from doc(), not advance(), because a union already stands on its first document once
// built. The size limit makes a union that repeats documents forever fail instead of hang.
Docs walk(DocSet& s) {
  Docs out;
  for (DocId d = s.doc(); d != TERMINATED && out.size() < 1000000; d = s.advance()) out.push_back(d);
  return out;
}

// Members over up to 20000 documents, so that unions cross several windows:
// sparse, dense, runs that straddle a window's end, and empty ones.
std::vector<Docs> random_sets(std::mt19937_64& rng, uint32_t max_doc) {
  std::vector<Docs> sets(1 + rng() % 6);
  for (Docs& docs : sets) {
    // Shape 0 is a run, shape 3 is empty, and shapes 1 and 2 pick each document with probability
    // p.
    const uint64_t shape = rng() % 4;
    const double p = std::array<double, 3>{0.001, 0.05, 0.5}[rng() % 3];
    std::bernoulli_distribution pick(p);
    const DocId start = static_cast<DocId>(rng() % max_doc);
    for (DocId d = 0; d < max_doc; ++d) {
      // A run that max_doc does not cut short is 5000 documents long, more than the 4096 the edge
      // cases take as one window, so it cannot fit into a single one.
      const bool in = shape == 0 ? d >= start && d < start + 5000 : shape == 3 ? false : pick(rng);
      if (in) docs.push_back(d);
    }
  }
  return sets;
}

TEST(BufferedUnion, AgreesWithASetModelAcrossWindowsInBothCombiners) {
  const uint64_t seed = kavro::test::test_seed();
  SCOPED_TRACE("KAVRO_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  for (size_t c = 0; c < kavro::test::sanitized_steps(40); ++c) {
    // At least 1, because random_sets takes a remainder by max_doc.
    const uint32_t max_doc = 1 + static_cast<uint32_t>(rng() % 20000);
    const std::vector<Docs> sets = random_sets(rng, max_doc);
    const auto model = union_model(sets);
    // The multiplication scatters the deleted documents, about one in five, instead of leaving
    // them in a regular pattern. Document 0 gives 0 and is therefore deleted.
    const ReadOnlyBitSet alive = test::alive_bitset(max_doc, [&](DocId d) { return (d * 2654435761u) % 5 != 0; });
    test::ContractOptions summed;
    summed.alive = &alive;
    // at() throws for a document outside the model, so asking for the score of a wrong document
    // cannot pass unnoticed.
    summed.score_of = [&](DocId d) { return model.at(d); };
    summed.score_tolerance = 1e-5f;
    summed.steps = 200;
    const std::string label = std::to_string(sets.size()) + " members, case " + std::to_string(c);
    // buffered_union takes its members over, so the lambda makes new ones for each union that is
    // asked for.
    test::check_docset_contract("sum, " + label, keys(model), [&] { return kSum.buffered_union(members(sets), max_doc); },
                                rng(), summed);
    // Copies the bit set, tolerance and step count, then replaces just the score: the members
    // still carry their own scores, but the unscored union has to answer 1.0 throughout.
    test::ContractOptions unscored = summed;
    unscored.score_of = [](DocId) { return 1.0f; };
    test::check_docset_contract("no-op, " + label, keys(model),
                                [&] { return kNoOp.buffered_union(members(sets), max_doc); }, rng(), unscored);
  }
}

TEST(BufferedUnion, OverTermScorersHoldsThemByValueAndAgreesWithTheirScores) {
  std::mt19937_64 rng(kavro::test::test_seed());
  const auto corpus = test::TermCorpus::random(rng, 12000, 12, 40, 97, 300);
  const SegmentReader seg = corpus.build();
  const std::vector<std::vector<std::string>> queries = {
      {"w0", "w1"}, {"w3", "w7", "w20"}, {"w1", "w2", "w5", "w9", "w30", "w39"}};
  for (const auto& terms : queries) {
    // The expected documents and sums come from a separate exhaustive evaluation of the terms, not
    // from a union.
    const auto model = test::exhaustive_sums(corpus, seg, terms);
    test::ContractOptions opt;
    opt.alive = seg.alive_bitset();
    opt.score_of = [&](DocId d) { return model.at(d); };
    opt.score_tolerance = 1e-5f;
    opt.steps = 200;
    const std::string label = std::to_string(terms.size()) + " terms";
    auto sum = kSum.buffered_union(test::term_scorers(corpus, seg, terms), seg.num_docs());
    // The cast checks which union the factory chose: with term scorers alone it is the class that
    // holds them by value. The contract check below cannot tell, since both kinds match the same
    // documents.
    EXPECT_NE(dynamic_cast<TermSumUnion*>(sum.get()), nullptr);
    test::check_docset_contract("sum, " + label, keys(model),
                                [&] { return kSum.buffered_union(test::term_scorers(corpus, seg, terms), 12000); },
                                rng(), opt);
    auto noop = kNoOp.buffered_union(test::term_scorers(corpus, seg, terms), seg.num_docs());
    EXPECT_NE(dynamic_cast<TermNoOpUnion*>(noop.get()), nullptr);
    // opt is reused, so its score function has to change before the unscored union is checked
    // against it.
    opt.score_of = [](DocId) { return 1.0f; };
    test::check_docset_contract("no-op, " + label, keys(model),
                                [&] { return kNoOp.buffered_union(test::term_scorers(corpus, seg, terms), 12000); },
                                rng(), opt);
  }
  // One member that is not a term scorer makes every member boxed.
  Boxes mixed = test::term_scorers(corpus, seg, {"w0"});
  mixed.push_back(std::make_unique<VecDocSet>(Docs{3, 11999}));
  // The temporary union lives until the end of the full expression, so the cast still looks at a
  // live object.
  EXPECT_NE(dynamic_cast<BoxedSumUnion*>(kSum.buffered_union(std::move(mixed), 12000).get()), nullptr);
  EXPECT_NE(dynamic_cast<BoxedNoOpUnion*>(kNoOp.buffered_union(members({{1}, {2}}), 10).get()), nullptr);
}

// Drives a union through seek, seek_danger and fill_buffer steps and checks
// where it stands after each.
TEST(BufferedUnion, EdgeCases) {
  // 5, 5 and 9000: 5 once, with both scores, then 9000 in a second window.
  {
    auto u = kSum.buffered_union(members({{5}, {5}, {9000}}), 10000);
    EXPECT_EQ(u->doc(), 5u);
    EXPECT_FLOAT_EQ(u->score(), member_score(0, 5) + member_score(1, 5));
    EXPECT_EQ(u->advance(), 9000u);
    EXPECT_FLOAT_EQ(u->score(), member_score(2, 9000));
    EXPECT_EQ(u->advance(), TERMINATED);
  }
  // 4095 and 4096 fall in different windows; a member spanning windows
  // contributes to each.
  {
    auto u = kSum.buffered_union(members({{0, 4095, 4096, 8191, 8192, 20000}, {4096}}), 30000);
    EXPECT_EQ(walk(*u), (Docs{0, 4095, 4096, 8191, 8192, 20000}));
    auto v = kSum.buffered_union(members({{0, 4095, 4096}, {4096}}), 30000);
    // The seek leaves 0 and 4095 behind, and the score must still add both members at 4096: 1.4096
    // + 2.4096 = 3.8192.
    EXPECT_EQ(v->seek(4096), 4096u);
    EXPECT_FLOAT_EQ(v->score(), member_score(0, 4096) + member_score(1, 4096));
  }
  // A seek inside the window keeps what lies above the target; one past it
  // starts a window at the smallest new member document.
  {
    auto u = kSum.buffered_union(members({{1, 70, 130, 200, 9000, 9001}, {65, 300, 12000}}), 20000);
    // Passes over 1 and 65, which belong to different members, and lands on 70.
    EXPECT_EQ(u->seek(66), 70u);
    EXPECT_EQ(u->seek(130), 130u);
    EXPECT_EQ(u->advance(), 200u);
    // 300 is still ahead in the second member and is skipped. The next check expects the score of
    // member 0 alone, so nothing may be left over from the window before.
    EXPECT_EQ(u->seek(8999), 9000u);
    EXPECT_FLOAT_EQ(u->score(), member_score(0, 9000));
    EXPECT_EQ(u->advance(), 9001u);
    EXPECT_EQ(u->advance(), 12000u);
    EXPECT_EQ(u->seek(12001), TERMINATED);
  }
  // seek_danger to TERMINATED answers without moving; a missed target is a
  // lower bound the union stands on.
  {
    auto u = kNoOp.buffered_union(members({{3, 10}}), 20);
    EXPECT_EQ(u->seek_danger(TERMINATED), (SeekDangerResult{false, TERMINATED}));
    EXPECT_EQ(u->doc(), 3u);
    // 4 is not in the set, so the answer is false with 10, the next document. Asking for 10
    // afterwards succeeds on the spot where the union already stands.
    EXPECT_EQ(u->seek_danger(4), (SeekDangerResult{false, 10}));
    EXPECT_EQ(u->seek_danger(10), (SeekDangerResult{true, 10}));
  }
  // 100 documents fill 64, 36, then 0; exactly 64 leaves an empty last fill.
  for (const auto& [n, fills] : std::vector<std::pair<DocId, std::vector<size_t>>>{
           {100, {64, 36, 0}}, {64, {64, 0}}, {128, {64, 64, 0}}, {0, {0}}}) {
    Docs a, b;
    // Spacing of 70 puts document number 58 at 4060 and number 59 at 4130, so a first fill of 64
    // has to carry on past the end of a window instead of returning short.
    for (DocId d = 0; d < n; ++d) (d % 3 == 0 ? a : b).push_back(d * 70);  // across windows
    auto u = kSum.buffered_union(members({a, b}), 10000);
    std::array<DocId, COLLECT_BLOCK_BUFFER_LEN> buffer{};
    Docs seen;
    for (size_t want : fills) {
      const size_t got = u->fill_buffer(DocBuffer(buffer));
      EXPECT_EQ(got, want) << n;
      seen.insert(seen.end(), buffer.begin(), buffer.begin() + static_cast<long>(got));
    }
    EXPECT_EQ(seen.size(), n);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(u->doc(), TERMINATED);
  }
  // After a full buffer the next document stands current, with its score.
  {
    Docs a;
    for (DocId d = 0; d < 65; ++d) a.push_back(d);
    // Documents 0 to 63 fill the buffer and 64 is left over. It is in both members, so a score
    // taken from only one of them would show.
    auto u = kSum.buffered_union(members({a, {64}}), 100);
    std::array<DocId, COLLECT_BLOCK_BUFFER_LEN> buffer{};
    ASSERT_EQ(u->fill_buffer(DocBuffer(buffer)), 64u);
    EXPECT_EQ(u->doc(), 64u);
    EXPECT_FLOAT_EQ(u->score(), member_score(0, 64) + member_score(1, 64));
  }
  // Size hints: 500 and 500 of 1000 give 1000 x (1 - 0.6 x 0.6) = 640,
  // also when the first window has used the members up.
  {
    Docs five(500);
    for (DocId d = 0; d < 500; ++d) five[d] = d;
    auto u = kSum.buffered_union(members({five, five}), 1000);
    // Both members end at 499, inside the first window, so they have nothing left to give here;
    // the hint has to remember their sizes.
    u->advance();
    EXPECT_EQ(u->size_hint(), 640u);
    EXPECT_EQ(kSum.buffered_union(members({five, five}), 1000)->size_hint(), 640u);
    // A max_doc of 0 must give 0 even though the member has 500 documents.
    EXPECT_EQ(kSum.buffered_union(members({five}), 0)->size_hint(), 0u);
    // The cost is the plain sum 500 + 500, without the allowance for overlap that the size hint
    // makes.
    EXPECT_EQ(kSum.buffered_union(members({five, five}), 1000)->cost(), 1000u);
  }
  // Members all exhausted: TERMINATED from the start.
  {
    auto u = kSum.buffered_union(members({{}, {}}), 10);
    std::array<DocId, COLLECT_BLOCK_BUFFER_LEN> buffer{};
    EXPECT_EQ(u->doc(), TERMINATED);
    EXPECT_EQ(u->fill_buffer(DocBuffer(buffer)), 0u);
    EXPECT_EQ(u->count_including_deleted(), 0u);
    EXPECT_EQ(u->size_hint(), 0u);
    EXPECT_EQ(u->cost(), 0u);
  }
  // Near the end of the id space the window stops before TERMINATED.
  {
    // A full window from TERMINATED - 3 would run over the end marker. The max_doc of 10 lies far
    // below these ids and does not limit what comes out.
    auto u = kSum.buffered_union(members({{TERMINATED - 3, TERMINATED - 1}, {TERMINATED - 2}}), 10);
    EXPECT_EQ(walk(*u), (Docs{TERMINATED - 3, TERMINATED - 2, TERMINATED - 1}));
  }
}

// A member that counts the scores asked of it.
class CountingScores final : public Scorer {
 public:
  // The counter is borrowed and may be shared by several members, so it has to outlive the union
  // that owns them.
  CountingScores(Docs docs, int* scores) : inner_(std::move(docs)), scores_(scores) {}
  DocId advance() override { return inner_.advance(); }
  DocId seek(DocId t) override { return inner_.seek(t); }
  DocId doc() const override { return inner_.doc(); }
  uint32_t size_hint() const override { return inner_.size_hint(); }
  // The comma operator counts the call first and then yields a constant 1.0.
  Score score() override { return ++*scores_, 1.0f; }

 private:
  VecDocSet inner_;
  int* scores_;
};

TEST(BufferedUnion, WithoutScoresAndWhileCountingNoMemberIsScored) {
  int scores = 0;
  Boxes m;
  m.push_back(std::make_unique<CountingScores>(Docs{1, 5000, 9000}, &scores));
  m.push_back(std::make_unique<CountingScores>(Docs{2, 5000}, &scores));
  auto u = kNoOp.buffered_union(std::move(m), 10000);
  EXPECT_EQ(walk(*u), (Docs{1, 2, 5000, 9000}));
  EXPECT_EQ(scores, 0);
  // Counting a summed union scores only the window it was built on.
  Boxes n;
  n.push_back(std::make_unique<CountingScores>(Docs{1, 5000, 9000}, &scores));
  n.push_back(std::make_unique<CountingScores>(Docs{2, 5000}, &scores));
  auto v = kSum.buffered_union(std::move(n), 10000);
  // Building fills the first window, which holds 1 and 2 but not 5000, so each member has been
  // scored once.
  EXPECT_EQ(scores, 2);
  // Documents 1, 2, 5000 and 9000: the shared 5000 counts once. The walk over the later windows
  // must leave the score counter at 2, and it uses the union up.
  EXPECT_EQ(v->count_including_deleted(), 4u);
  EXPECT_EQ(scores, 2);
  EXPECT_EQ(v->doc(), TERMINATED);
}

TEST(BufferedUnion, CountsFromAnyPositionWithAndWithoutTheAliveBitSet) {
  // Eight entries but seven documents, since 4 is in both sets. The even ones, 2, 4, 4100, 9000
  // and 12000, are the five alive.
  const std::vector<Docs> sets = {{1, 4, 4097, 9000}, {2, 4, 4100, 12000}};
  const ReadOnlyBitSet alive = test::alive_bitset(13000, [](DocId d) { return d % 2 == 0; });
  struct Row {
    DocId seek_to;
    uint32_t all;
    uint32_t alive;
  };
  // Seeking to 0 leaves the union on 1 with everything to count. From 3, the documents 4, 4097,
  // 4100, 9000 and 12000 remain, and 4097 is deleted: 5 and 4.
  for (const Row& row : std::vector<Row>{{0, 7, 5}, {3, 5, 4}, {4098, 3, 3}, {12001, 0, 0}}) {
    auto u = kSum.buffered_union(members(sets), 13000);
    u->seek(row.seek_to);
    EXPECT_EQ(u->count_including_deleted(), row.all) << row.seek_to;
    // Counting runs a union to its end, so the second count needs a new one at the same position.
    auto v = kSum.buffered_union(members(sets), 13000);
    v->seek(row.seek_to);
    EXPECT_EQ(v->count(alive), row.alive) << row.seek_to;
  }
}

TEST(BufferedUnion, ReportsTheDamageOfAMemberItRemoved) {
  const SkarvelError damage = SkarvelError::invalid_data("a block that runs out");
  struct Row {
    std::string name;
    Docs healthy;
    Docs broken;
  };
  // The rows differ in when the broken member runs out: before the build, while the first window
  // is filled, or in a later one. The error has to survive the removal of the member in each case.
  for (const Row& row : std::vector<Row>{{"ended before the union was built", {1, 9000}, {}},
                                         {"ended inside the first window", {1, 9000}, {3}},
                                         {"ended in a later window", {1}, {3, 5000, 9000}}}) {
    for (const UnionFactory* f : std::vector<const UnionFactory*>{&kSum, &kNoOp}) {
      Boxes m = members({row.healthy});
      m.push_back(VecDocSet::damaged(row.broken, damage));
      auto u = f->buffered_union(std::move(m), 10000);
      // The status is read after the walk, because a member that breaks in a later window has
      // nothing to report before the union gets there.
      walk(*u);
      const Result<void> status = u->status();
      ASSERT_FALSE(status.ok()) << row.name;
      EXPECT_TRUE(status.error().is_io(IoErrorKind::InvalidData)) << row.name;
    }
  }
  // The counterpart: a union that reported damage regardless would pass the rows above but fail
  // here.
  auto healthy = kSum.buffered_union(members({{1}, {2}}), 10);
  walk(*healthy);
  EXPECT_TRUE(healthy->status().ok());
}

}  // namespace
}  // namespace skarvel
