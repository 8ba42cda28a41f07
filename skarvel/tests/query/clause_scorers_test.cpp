// The clause scorers against a set model over random doc sets, the edge
// cases of each form as rows, and the DocSet contract over every form.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "skarvel/src/query/all_scorer.h"
#include "skarvel/src/query/empty_scorer.h"
#include "skarvel/src/query/exclusion.h"
#include "skarvel/src/query/intersection.h"
#include "skarvel/src/query/min_should_union.h"
#include "skarvel/src/query/required_optional_scorer.h"
#include "skarvel/src/query/score_combiner.h"
#include "skarvel/src/query/scorer_union.h"
#include "skarvel/tests/support/docset_contract.h"
#include "skarvel/tests/support/union_double.h"
#include "support/sanitizers.h"
#include "support/seed.h"

namespace skarvel {
namespace {

using test::check_docset_contract;
using test::ContractOptions;
using test::VecDocSet;
using Boxes = std::vector<std::unique_ptr<Scorer>>;
using Docs = std::vector<DocId>;

// Member m scores (m + 1) + d / 1000 on document d, so sums tell members apart.
Score member_score(size_t m, DocId d) { return static_cast<Score>(m + 1) + static_cast<Score>(d) / 1000.0f; }

// m only sets the scores, which run parallel to docs; it lets a test place a member anywhere and
// still know what it adds to a sum.
std::unique_ptr<Scorer> member(size_t m, const Docs& docs) {
  std::vector<Score> scores;
  for (DocId d : docs) scores.push_back(member_score(m, d));
  return std::make_unique<VecDocSet>(docs, scores);
}

Boxes members(const std::vector<Docs>& sets) {
  Boxes out;
  for (size_t m = 0; m < sets.size(); ++m) out.push_back(member(m, sets[m]));
  return out;
}

// Bounded, so that a form handing out one document forever fails instead of hanging.
constexpr size_t kWalkLimit = 100000;

// The score is read while the scorer stands on the document, before the loop advances it. Forms
// that compute scores lazily, such as RequiredOptionalScorer, are thereby driven at each step.
std::vector<std::pair<DocId, Score>> scored_walk(Scorer& s) {
  std::vector<std::pair<DocId, Score>> out;
  for (DocId d = s.doc(); d != TERMINATED && out.size() < kWalkLimit; d = s.advance()) out.emplace_back(d, s.score());
  return out;
}

// The walk holds these documents, each scored with the sum of the listed members.
void expect_sums(Scorer& s, const std::vector<std::pair<DocId, std::vector<size_t>>>& want) {
  const auto got = scored_walk(s);
  // Stops before got is indexed with positions of want. A failed ASSERT leaves only this helper;
  // the calling test goes on.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].first, want[i].first);
    Score sum = 0.0f;
    for (size_t m : want[i].second) sum += member_score(m, want[i].first);
    EXPECT_FLOAT_EQ(got[i].second, sum) << "doc " << want[i].first;
  }
}

// Asks for no scores, unlike scored_walk, so it shows the documents a form yields when nobody
// reads its scores.
Docs walk(DocSet& s) {
  Docs out;
  for (DocId d = s.doc(); d != TERMINATED && out.size() < kWalkLimit; d = s.advance()) out.push_back(d);
  return out;
}

// A doc set that counts the calls made on it, for the forms' probing order.
class Probe final : public Scorer {
 public:
  // The cost is given freely instead of following from the documents, so a test can decide how an
  // intersection orders its members. The counters are borrowed and have to outlive the probe;
  // scores may be null when a test does not count them.
  Probe(Docs docs, uint64_t cost, int* seek_dangers, int* scores = nullptr)
      : inner_(std::move(docs)), cost_(cost), seek_dangers_(seek_dangers), scores_(scores) {}
  DocId advance() override { return inner_.advance(); }
  DocId seek(DocId t) override { return inner_.seek(t); }
  SeekDangerResult seek_danger(DocId t) override {
    ++*seek_dangers_;
    // The qualified call runs the base class version on this probe; an unqualified one would call
    // this override again without end.
    return DocSet::seek_danger(t);
  }
  DocId doc() const override { return inner_.doc(); }
  uint32_t size_hint() const override { return inner_.size_hint(); }
  uint64_t cost() const override { return cost_; }
  Score score() override {
    if (scores_ != nullptr) ++*scores_;
    return 1.0f;
  }

 private:
  VecDocSet inner_;
  uint64_t cost_;
  int* seek_dangers_;
  int* scores_;
};

// Random member sets over max_doc documents with overlaps: each member is
// dense, sparse or a run, and some share a common core.
struct RandomCase {
  uint32_t max_doc;
  std::vector<Docs> sets;
};

RandomCase random_case(std::mt19937_64& rng, size_t k) {
  RandomCase c;
  // 0 is a possible value and leaves each set of the case empty.
  c.max_doc = static_cast<uint32_t>(rng() % 2001);
  std::vector<bool> core(c.max_doc);
  // About one document in seven is in the core. Independent sparse sets would seldom meet, and
  // intersections over them would mostly be empty.
  for (DocId d = 0; d < c.max_doc; ++d) core[d] = rng() % 7 == 0;
  for (size_t m = 0; m < k; ++m) {
    const uint64_t shape = rng() % 4;
    const double p = std::array<double, 4>{0.01, 0.2, 0.6, 0.95}[rng() % 4];
    // The check keeps the remainder from being taken by 0 in a case without documents.
    const DocId run_start = c.max_doc == 0 ? 0 : static_cast<DocId>(rng() % c.max_doc);
    Docs docs;
    std::bernoulli_distribution pick(p);
    for (DocId d = 0; d < c.max_doc; ++d) {
      // Shape 0 picks at random, shape 1 is the whole core plus random picks, shape 2 is a random
      // part of the core, and shape 3 is a run of at most 300 documents. Documents are added in
      // ascending order, which the binary searches in the exclusion models need.
      const bool in = shape == 0 ? pick(rng) : shape == 1 ? (core[d] || pick(rng)) : shape == 2 ? (core[d] && pick(rng)) : (d >= run_start && d < run_start + 300);
      if (in) docs.push_back(d);
    }
    // One member in ten is emptied whatever its shape, so the forms also meet members that are
    // exhausted from the start.
    if (rng() % 10 == 0) docs.clear();
    c.sets.push_back(std::move(docs));
  }
  return c;
}

// Runs body(case, case number, rng) over random cases of k members (2 to 5
// when k is 0), fewer under the sanitizers; KAVRO_SEED repeats a run.
template <typename Body>
void for_random_cases(size_t normal, size_t k, const Body& body) {
  const uint64_t seed = kavro::test::test_seed();
  SCOPED_TRACE("KAVRO_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  const size_t cases = kavro::test::sanitized_steps(normal);
  for (size_t c = 0; c < cases; ++c) {
    const size_t members = k != 0 ? k : 2 + rng() % 4;
    // The body draws from the same generator as the cases, so a case depends on the draws made
    // before it. Repeating a failure means running from the seed through the earlier cases as
    // well.
    body(random_case(rng, members), c, rng);
  }
}

// The documents in at least n of the sets, with the sum of the members' scores.
std::map<DocId, Score> at_least(const std::vector<Docs>& sets, size_t n) {
  // Holds the number of sets a document is in and its sum. The sum is kept in double and narrowed
  // once at the end, so that the model adds little rounding error of its own.
  std::map<DocId, std::pair<size_t, double>> hits;
  for (size_t m = 0; m < sets.size(); ++m) {
    for (DocId d : sets[m]) {
      hits[d].first++;
      hits[d].second += member_score(m, d);
    }
  }
  std::map<DocId, Score> out;
  for (const auto& [d, h] : hits) {
    // With n = 1 this is the union, with n equal to the number of sets the intersection, and with
    // a larger n nothing is left. It counts correctly because no set lists a document twice.
    if (h.first >= n) out[d] = static_cast<Score>(h.second);
  }
  return out;
}

Docs keys(const std::map<DocId, Score>& m) {
  Docs out;
  for (const auto& [d, s] : m) out.push_back(d);
  return out;
}

ContractOptions scored_by(const std::map<DocId, Score>& model) {
  ContractOptions opt;
  // The lambda keeps its own copy of the model, so the options stay usable without the caller's
  // map. at() throws for a document the model does not hold.
  opt.score_of = [model](DocId d) { return model.at(d); };
  opt.score_tolerance = 1e-5f;
  return opt;
}

TEST(MinShouldUnion, TwoOfThreeOverOneFiveNineYieldsEachOnceAndEnds) {
  auto u = MinShouldUnion<SumCombiner>::create(members({{1, 5}, {5, 9}, {1, 9}}), 2, SumCombiner{});
  // Each document is in exactly two members. Document 5 is in members 0 and 1 and scores 1.005 +
  // 2.005 = 3.01; the other pairs give different totals, so a wrong member would show.
  expect_sums(*u, {{1, {0, 2}}, {5, {0, 1}}, {9, {1, 2}}});
  // A further advance() after the end has to stay on TERMINATED.
  EXPECT_EQ(u->advance(), TERMINATED);
}

TEST(MinShouldUnion, EdgeCases) {
  struct Row {
    std::string name;
    std::vector<Docs> sets;
    uint64_t minimum;
    Docs want;
  };
  // Takes in minimums below 1 and above the number of members, exhausted members, and ids right
  // below TERMINATED, where a document must not be confused with the end marker.
  const std::vector<Row> rows = {
      {"two of {1,3},{3,7},{7,9}", {{1, 3}, {3, 7}, {7, 9}}, 2, {3, 7}},
      {"three of {1,3},{3,7},{7,9}", {{1, 3}, {3, 7}, {7, 9}}, 3, {}},
      {"more required than members", {{1, 2}, {1, 2}}, 3, {}},
      {"all members exhausted", {{}, {}, {}}, 2, {}},
      {"one of three is their union", {{1}, {4}, {1, 9}}, 1, {1, 4, 9}},
      {"a minimum of 0 counts as 1", {{2}, {3}}, 0, {2, 3}},
      {"all three on every doc", {{0, 1, 2}, {0, 1, 2}, {0, 1, 2}}, 3, {0, 1, 2}},
      {"docs at the end of the id space", {{TERMINATED - 2, TERMINATED - 1}, {TERMINATED - 1}}, 2, {TERMINATED - 1}},
  };
  for (const Row& row : rows) {
    auto u = MinShouldUnion<SumCombiner>::create(members(row.sets), row.minimum, SumCombiner{});
    EXPECT_EQ(walk(*u), row.want) << row.name;
    EXPECT_EQ(u->advance(), TERMINATED) << row.name;
  }
}

TEST(MinShouldUnion, OneScorerIsReturnedItself) {
  Boxes one = members({{1, 2}});
  // The address is noted before the vector is moved away. Comparing it shows that no wrapper was
  // put around the scorer, even though the minimum asked for is 2.
  Scorer* raw = one.front().get();
  EXPECT_EQ(MinShouldUnion<SumCombiner>::create(std::move(one), 2, SumCombiner{}).get(), raw);
}

TEST(MinShouldUnion, SizeHintAndCostAreTheLargestMembers) {
  // The members have 3, 1 and 2 documents. Both figures follow the largest, 3, not the sum of 6.
  auto u = MinShouldUnion<NoOpCombiner>::create(members({{1, 2, 3}, {1}, {1, 2}}), 2, NoOpCombiner{});
  EXPECT_EQ(u->size_hint(), 3u);
  EXPECT_EQ(u->cost(), 3u);
  EXPECT_EQ(u->score(), 1.0f);
}

// For every N from 1 to k+1: the documents in at least N members, each
// scored with the sum of those members.
TEST(MinShouldUnion, AgreesWithASetModelForEveryMinimum) {
  for_random_cases(40, 0, [](const RandomCase& rc, size_t c, std::mt19937_64& rng) {
    const size_t k = rc.sets.size();
    // Going one past k includes a minimum that no document can reach; the model is then empty and
    // the union has to end at once.
    for (size_t n = 1; n <= k + 1; ++n) {
      const auto model = at_least(rc.sets, n);
      const std::string label = "k " + std::to_string(k) + " N " + std::to_string(n) + " case " + std::to_string(c);
      check_docset_contract(label, keys(model),
                            [&] { return MinShouldUnion<SumCombiner>::create(members(rc.sets), n, SumCombiner{}); },
                            rng(), scored_by(model));
    }
  });
}

TEST(Intersection, OfOneFiveNineAndFiveNineTwelveYieldsFiveAndNineWithSummedScores) {
  auto i = intersect_scorers(members({{1, 5, 9}, {5, 9, 12}}), 100);
  expect_sums(*i, {{5, {0, 1}}, {9, {0, 1}}});
}

TEST(Intersection, NoMemberOrNoCommonDocumentGivesTheEmptyScorerAndOneMemberItself) {
  // The empty scorer is expected already at construction: for no members, for {1, 3} and {2, 4},
  // which share nothing, and for a pair with an exhausted member.
  EXPECT_NE(dynamic_cast<EmptyScorer*>(intersect_scorers({}, 10).get()), nullptr);
  EXPECT_NE(dynamic_cast<EmptyScorer*>(intersect_scorers(members({{1, 3}, {2, 4}}), 10).get()), nullptr);
  EXPECT_NE(dynamic_cast<EmptyScorer*>(intersect_scorers(members({{1, 3}, {}}), 10).get()), nullptr);
  Boxes one = members({{1, 2}});
  Scorer* raw = one.front().get();
  EXPECT_EQ(intersect_scorers(std::move(one), 10).get(), raw);
}

// The left member drives the intersection and is never asked seek_danger.
TEST(Intersection, MembersOfEqualCostKeepTheirOrderTheFirstLeading) {
  // The costs are 5, 5 and 9. The leader moves by other calls than seek_danger, so a count of 0
  // for the first probe shows that the tie kept the given order. Had the second one led, the first
  // would have been asked.
  int first = 0, second = 0, third = 0;
  Boxes m;
  m.push_back(std::make_unique<Probe>(Docs{1, 2, 3, 4}, 5, &first));
  m.push_back(std::make_unique<Probe>(Docs{2, 3, 4}, 5, &second));
  m.push_back(std::make_unique<Probe>(Docs{1, 2, 3, 4, 5}, 9, &third));
  auto i = intersect_scorers(std::move(m), 10);
  EXPECT_EQ(walk(*i), (Docs{2, 3, 4}));
  EXPECT_EQ(first, 0);
  EXPECT_GT(second, 0);
  EXPECT_GT(third, 0);
  // The cost of the intersection is that of its leading member, 5, not the sum of 19.
  EXPECT_EQ(i->cost(), 5u);
}

TEST(Intersection, SizeEstimates) {
  struct Row {
    std::vector<uint32_t> sizes;
    uint32_t num_docs;
    uint32_t want;
  };
  // The first size is scaled by each further size over num_docs, times 1.2 for the second and 1.1
  // for the third: 1000 x (500/10000 x 1.2) = 60, and x (2000/10000 x 1.1) = 13.2, cut to 13. A
  // num_docs of 0 gives 0.
  const std::vector<Row> rows = {
      {{1000, 500}, 10000, 60},
      {{1000, 500, 2000}, 10000, 13},
      {{1000, 500}, 0, 0},
      {{100, 50, 200}, 1000, 1},      // 100 x (50/1000 x 1.2) x (200/1000 x 1.1) = 1.32
      {{10, 10}, 10, 10},             // capped at the smallest member
      {{5, 5, 5, 5, 5, 5}, 5, 5},     // the factor stops at 1.0
  };
  for (const Row& row : rows) {
    EXPECT_EQ(intersection_size_hint(row.sizes, row.num_docs), row.want) << row.sizes.size() << " " << row.num_docs;
  }
  Docs a(100), b(50), c(200);
  // The three sets share 0 to 49, so the intersection is not replaced by the empty scorer. Its
  // estimate is 50 x (100/1000 x 1.2) x (200/1000 x 1.1) = 1.32, cut to 1.
  for (DocId d = 0; d < 200; ++d) {
    if (d < 100) a[d] = d;
    if (d < 50) b[d] = d;
    c[d] = d;
  }
  // Ordered by cost: b (50) leads, then a, then c.
  EXPECT_EQ(intersect_scorers(members({a, b, c}), 1000)->size_hint(), 1u);
}

TEST(Intersection, AgreesWithASetModel) {
  for_random_cases(80, 0, [](const RandomCase& rc, size_t c, std::mt19937_64& rng) {
    const size_t k = rc.sets.size();
    // Being in at least k of k sets is being in all of them, so the union model serves here too.
    const auto model = at_least(rc.sets, k);
    check_docset_contract("intersection of " + std::to_string(k) + ", case " + std::to_string(c), keys(model),
                          [&] { return intersect_scorers(members(rc.sets), rc.max_doc); }, rng(), scored_by(model));
  });
}

// Underlying member 0 minus the other members: one of them (ExcludeOne) or
// all of them (ExcludeMany).
std::unique_ptr<Scorer> exclude(const std::vector<Docs>& sets, bool many) {
  // Scores are assigned before the first member is taken out, so the underlying scorer is member
  // 0. With many false only the second set is excluded and further sets would be ignored, so
  // callers pass two.
  Boxes all = members(sets);
  auto underlying = std::move(all.front());
  all.erase(all.begin());
  if (!many) return std::make_unique<ExcludeOne>(std::move(underlying), std::move(all.front()));
  return std::make_unique<ExcludeMany>(std::move(underlying), std::move(all));
}

// The sets from 1 up to but not including upto are excluded, so 2 means one excluded set. The
// excluded sets add nothing to the score, which is that of member 0 alone. The sets must be sorted
// for the binary search.
std::map<DocId, Score> minus(const std::vector<Docs>& sets, size_t upto) {
  std::map<DocId, Score> out;
  for (DocId d : sets[0]) {
    bool excluded = false;
    for (size_t m = 1; m < upto; ++m) excluded |= std::binary_search(sets[m].begin(), sets[m].end(), d);
    if (!excluded) out[d] = member_score(0, d);
  }
  return out;
}

TEST(Exclusion, AgreesWithASetModelInEachShape) {
  for_random_cases(60, 0, [](const RandomCase& rc, size_t c, std::mt19937_64& rng) {
    const size_t k = rc.sets.size();
    const auto one = minus(rc.sets, 2);
    check_docset_contract("ExcludeOne, case " + std::to_string(c), keys(one),
                          [&] { return exclude({rc.sets[0], rc.sets[1]}, false); }, rng(), scored_by(one));
    const auto many = minus(rc.sets, k);
    check_docset_contract("ExcludeMany of " + std::to_string(k - 1) + ", case " + std::to_string(c), keys(many),
                          [&] { return exclude(rc.sets, true); }, rng(), scored_by(many));
    // An intersection as the underlying scorer, and a union excluded.
    const auto both = at_least({rc.sets[0], rc.sets[1]}, 2);
    std::map<DocId, Score> want;
    for (const auto& [d, s] : both) {
      bool out = false;
      for (size_t m = 2; m < k; ++m) out |= std::binary_search(rc.sets[m].begin(), rc.sets[m].end(), d);
      if (!out) want[d] = s;
    }
    check_docset_contract("intersection minus a union, case " + std::to_string(c), keys(want), [&] {
      // All members are made at once, so the two that go into the intersection keep the numbers 0
      // and 1 that the model scored them with.
      Boxes rest = members(rc.sets);
      Boxes pair;
      pair.push_back(std::move(rest[0]));
      pair.push_back(std::move(rest[1]));
      rest.erase(rest.begin(), rest.begin() + 2);
      // With k = 2 there is nothing left to exclude, and an empty scorer takes the place of the
      // union.
      std::unique_ptr<Scorer> excluded = std::make_unique<EmptyScorer>();
      if (!rest.empty()) excluded = std::make_unique<test::ScanUnion>(std::move(rest));
      return std::make_unique<ExcludeOne>(intersect_scorers(std::move(pair), rc.max_doc), std::move(excluded));
    }, rng(), scored_by(want));
  });
}

TEST(Exclusion, EdgeCases) {
  // Excluding every document of the underlying scorer.
  ExcludeOne all_out(member(0, {2, 4, 6}), member(1, {1, 2, 3, 4, 5, 6}));
  // No advance() came before this: the constructor itself has to move off excluded documents, here
  // as far as the end.
  EXPECT_EQ(all_out.doc(), TERMINATED);
  // Starting on an excluded document moves to the next one not excluded.
  ExcludeOne starts(member(0, {2, 4, 6}), member(1, {2}));
  EXPECT_EQ(starts.doc(), 4u);
  EXPECT_EQ(walk(starts), (Docs{4, 6}));
  // An empty list excludes nothing.
  ExcludeMany none(member(0, {2, 4}), Boxes{});
  EXPECT_EQ(walk(none), (Docs{2, 4}));
  // seek_danger to the current document asks no excluded set.
  int asked = 0;
  Boxes probes;
  probes.push_back(std::make_unique<Probe>(Docs{1}, 1, &asked));
  ExcludeMany current(member(0, {3, 8}), std::move(probes));
  // Construction already probes the excluded set to find the first document, so the count is noted
  // here and only calls made after it matter.
  const int after_build = asked;
  EXPECT_EQ(current.seek_danger(3), (SeekDangerResult{true, 3}));
  EXPECT_EQ(asked, after_build);
  // The end marker is not a document, so seeking it is answered with false.
  EXPECT_EQ(current.seek_danger(TERMINATED), (SeekDangerResult{false, TERMINATED}));
}

TEST(Exclusion, SeveralSetsStopAtTheFirstThatHoldsTheDocument) {
  int first = 0, second = 0;
  Boxes sets;
  sets.push_back(std::make_unique<Probe>(Docs{5}, 1, &first));
  sets.push_back(std::make_unique<Probe>(Docs{5, 7}, 1, &second));
  ExcludeMany e(member(0, {5}), std::move(sets));
  EXPECT_EQ(e.doc(), TERMINATED);
  // Document 5 is tested once against the first set, which holds it, and that settles the matter.
  // The second set holds 5 as well, but asking it would be wasted work.
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
}

TEST(Exclusion, CostIsTheUnderlyingSizeEstimateNotItsCost) {
  Docs a, b;
  for (DocId d = 0; d < 1000; ++d) {
    a.push_back(d);
    if (d % 2 == 0) b.push_back(d);
  }
  auto inter = intersect_scorers(members({a, b}), 10000);
  // The smaller set leads, so the estimate is 500 x (1000/10000 x 1.2) = 60.
  const uint32_t estimate = inter->size_hint();
  // If estimate and cost were equal, the checks below could not tell which of the two the
  // exclusion passes on.
  ASSERT_NE(uint64_t{estimate}, inter->cost());
  ExcludeOne e(std::move(inter), member(2, {}));
  EXPECT_EQ(e.cost(), uint64_t{estimate});
  EXPECT_EQ(e.size_hint(), estimate);
}

TEST(Exclusion, FillingExactly64RemainingLeavesItOnTerminated) {
  Docs docs;
  for (DocId d = 0; d < 128; ++d) docs.push_back(d);
  Docs odd;
  for (DocId d = 1; d < 128; d += 2) odd.push_back(d);
  ExcludeOne e(member(0, docs), member(1, odd));
  std::array<DocId, COLLECT_BLOCK_BUFFER_LEN> buffer{};
  // Taking the odd numbers from 0 to 127 leaves 64 even ones, just one buffer. The last is 126,
  // and the scorer has to stand on the end after this fill, not on its last document.
  ASSERT_EQ(e.fill_buffer(DocBuffer(buffer)), 64u);
  EXPECT_EQ(buffer[63], 126u);
  EXPECT_EQ(e.doc(), TERMINATED);
  EXPECT_EQ(e.fill_buffer(DocBuffer(buffer)), 0u);
}

TEST(RequiredOptionalScorer, AddsTheOptionalScoreOnlyWhereItStands) {
  RequiredOptionalScorer<SumCombiner> s(member(0, {1, 4, 6, 9}), member(1, {4, 5, 9}));
  // 5 is only in the optional member and must not appear. 4 is in both and scores 1.004 + 2.004 =
  // 3.008, while 1 and 6 keep the required score alone.
  expect_sums(s, {{1, {0}}, {4, {0, 1}}, {6, {0}}, {9, {0, 1}}});
}

TEST(RequiredOptionalScorer, ComputesTheScoreOncePerDocument) {
  int dangers = 0, scores = 0;
  // The probe counts how often the required side is scored; its seek_danger count is not used
  // here.
  RequiredOptionalScorer<SumCombiner> s(std::make_unique<Probe>(Docs{1, 2}, 2, &dangers, &scores), member(1, {2}));
  EXPECT_EQ(s.score(), 1.0f);
  EXPECT_EQ(s.score(), 1.0f);
  EXPECT_EQ(scores, 1);
  s.advance();
  // Moving on has to drop the remembered score: document 2 is scored anew, now with the optional
  // member, and a second call again adds nothing to the count.
  EXPECT_FLOAT_EQ(s.score(), 1.0f + member_score(1, 2));
  s.score();
  EXPECT_EQ(scores, 2);
}

TEST(RequiredOptionalScorer, WithoutScoresStillKeepsTheOptionalScorerUp) {
  auto optional = member(1, {2, 3});
  // Ownership passes to the scorer under test. This pointer only watches the optional side and is
  // valid as long as s is.
  Scorer* opt = optional.get();
  RequiredOptionalScorer<NoOpCombiner> s(member(0, {3}), std::move(optional));
  EXPECT_EQ(s.score(), 1.0f);
  // The optional side began on 2. Asking for the score moves it to 3 although its score is not
  // used in the result.
  EXPECT_EQ(opt->doc(), 3u);
}

TEST(RequiredOptionalScorer, AgreesWithASetModel) {
  for_random_cases(60, 3, [](const RandomCase& rc, size_t c, std::mt19937_64& rng) {
    std::map<DocId, Score> model;
    // An empty set stands in for member 0, so that at_least numbers the optional members 1 and 2
    // and gives them the scores that members() does.
    const auto opt = at_least({Docs{}, rc.sets[1], rc.sets[2]}, 1);
    for (DocId d : rc.sets[0]) {
      const auto it = opt.find(d);
      model[d] = member_score(0, d) + (it == opt.end() ? 0.0f : it->second);
    }
    check_docset_contract("required-optional, case " + std::to_string(c), keys(model), [&] {
      Boxes all = members(rc.sets);
      Boxes optional;
      optional.push_back(std::move(all[1]));
      optional.push_back(std::move(all[2]));
      return std::make_unique<RequiredOptionalScorer<SumCombiner>>(
          std::move(all[0]), std::make_unique<test::ScanUnion>(std::move(optional)));
    }, rng(), scored_by(model));
  });
}

TEST(ScorerUnion, OneClauseIsReturnedUnchanged) {
  test::ScanUnionFactory unions;
  Boxes one = members({{1, 2}});
  Scorer* raw = one.front().get();
  SpecializedScorer s = scorer_union(std::move(one), unions, 10);
  EXPECT_EQ(s.other.get(), raw);
  // A single clause needs no union, so the factory must not have been asked.
  EXPECT_EQ(unions.calls, 0);
}

TEST(ScorerUnion, SeveralClausesGoToTheUnionFactoryWithoutTheExhaustedOnes) {
  test::ScanUnionFactory unions;
  // The second clause is empty from the start. The two that remain still need a union, so exactly
  // one factory call is expected.
  auto s = scorer_union(members({{1, 5}, {}, {3}}), unions, 10);
  EXPECT_EQ(unions.calls, 1);
  auto boxed = std::move(s).into_boxed(unions, 10);
  EXPECT_EQ(walk(*boxed), (Docs{1, 3, 5}));
}

TEST(ScorerUnion, AnEmptyListStopsTheProgram) {
  test::ScanUnionFactory unions;
  // The statement runs in a child process, so the abort does not end the test run. The text is a
  // regular expression, hence the escaped parentheses.
  EXPECT_DEATH(scorer_union({}, unions, 10), "assertion failed: !scorers.is_empty\\(\\)");
}

TEST(ScorerUnion, AllDocsClausesCompleteTheUnion) {
  test::ScanUnionFactory unions;
  struct Row {
    size_t num_all;
    bool scoring;
    Docs want;
    bool all_scorer;
  };
  // With no all-docs clause the should union stays as it is. With one and no scoring, a plain
  // AllScorer is enough. With scoring the should clauses must stay, because they add to the score
  // of the documents they match.
  const std::vector<Row> rows = {
      {0, true, {2, 4}, false},
      {0, false, {2, 4}, false},
      {2, false, {0, 1, 2, 3, 4, 5}, true},
      {1, true, {0, 1, 2, 3, 4, 5}, false},
  };
  for (const Row& row : rows) {
    SpecializedScorer should = scorer_union(members({{2}, {4}}), unions, 6);
    auto done = scorer_union_no_score(std::move(should), row.num_all, 6, row.scoring, unions, 6);
    EXPECT_EQ(dynamic_cast<AllScorer*>(done.other.get()) != nullptr, row.all_scorer);
    const auto got = scored_walk(*done.other);
    Docs docs;
    for (const auto& [d, s] : got) docs.push_back(d);
    EXPECT_EQ(docs, row.want) << row.num_all << " " << row.scoring;
    if (row.num_all > 0 && row.scoring) {
      // Every document scores the all-docs 1.0, plus the should clauses on it.
      EXPECT_FLOAT_EQ(got[2].second, 1.0f + member_score(0, 2));
      EXPECT_FLOAT_EQ(got[1].second, 1.0f);
    }
  }
  SpecializedScorer off = scorer_union(members({{2}, {4}}), unions, 6);
  // One all-docs clause makes the result an AllScorer over 6 documents; with a count of 0 the same
  // scorer comes back, as the address shows.
  EXPECT_NE(dynamic_cast<AllScorer*>(std::move(off).move_into(1, 6).other.get()), nullptr);
  SpecializedScorer kept = scorer_union(members({{2}, {4}}), unions, 6);
  Scorer* raw = kept.other.get();
  EXPECT_EQ(std::move(kept).move_into(0, 6).other.get(), raw);
}

// A member that ends on damage ends early in every form, and the form reports
// the damage once walked to the end, however the member was dropped or
// skipped on the way.
TEST(ClauseForms, ReportTheDamageThatEndedAMember) {
  const SkarvelError damage = SkarvelError::invalid_data("a block that runs out");
  test::ScanUnionFactory unions;
  auto damaged = [&](Docs docs) -> std::unique_ptr<Scorer> { return test::VecDocSet::damaged(std::move(docs), damage); };
  // A healthy member 0 followed by one that yields the given documents and then ends on the
  // damage. An empty second list means it is broken before the form is built.
  auto pair = [&](Docs healthy, Docs broken) {
    Boxes b;
    b.push_back(member(0, healthy));
    b.push_back(damaged(std::move(broken)));
    return b;
  };
  struct Row {
    std::string name;
    std::function<std::unique_ptr<Scorer>()> make;
  };
  // In some rows a form could be decided without the broken member, as with a minimum of 3 over
  // two members or an intersection that has no common document. The damage has to be reported even
  // then.
  const std::vector<Row> rows = {
      {"union of N = 1", [&] { return MinShouldUnion<SumCombiner>::create(pair({1, 5}, {2}), 1, SumCombiner{}); }},
      {"union of N = 2", [&] { return MinShouldUnion<SumCombiner>::create(pair({1, 5}, {1}), 2, SumCombiner{}); }},
      {"more required than members",
       [&] { return MinShouldUnion<SumCombiner>::create(pair({1}, {}), 3, SumCombiner{}); }},
      {"intersection", [&] { return intersect_scorers(pair({1, 5, 9}, {5}), 10); }},
      {"intersection with no common document", [&] { return intersect_scorers(pair({1, 5}, {}), 10); }},
      {"excluding damaged postings", [&] { return std::make_unique<ExcludeOne>(member(0, {1, 2}), damaged({1})); }},
      {"damaged postings excluded from", [&] { return std::make_unique<ExcludeMany>(damaged({3}), pair({3}, {})); }},
      {"required-optional",
       [&] { return std::make_unique<RequiredOptionalScorer<SumCombiner>>(member(0, {1, 4}), damaged({1})); }},
      {"should union", [&] { return scorer_union(pair({3}, {}), unions, 10).into_boxed(unions, 10); }},
      {"should union completed by all docs", [&] {
         return scorer_union_no_score(scorer_union(pair({3}, {}), unions, 10), 1, 10, true, unions, 10).other;
       }},
  };
  for (const Row& row : rows) {
    auto s = row.make();
    scored_walk(*s);  // scores move the required-optional scorer's optional side
    // Read after the walk, as a member that breaks partway has nothing to report until it has been
    // driven there.
    const Result<void> status = s->status();
    ASSERT_FALSE(status.ok()) << row.name;
    EXPECT_TRUE(status.error().is_io(IoErrorKind::InvalidData)) << row.name;
  }
  // Healthy members report nothing.
  auto healthy = intersect_scorers(members({{1, 2}, {2}}), 10);
  walk(*healthy);
  EXPECT_TRUE(healthy->status().ok());
}

}  // namespace
}  // namespace skarvel
