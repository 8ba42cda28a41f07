// The pruned walk of a two-term intersection against the exhaustive walk of
// the same intersection: identical documents and scores above a fixed
// threshold, the same top k under a rising threshold, callbacks that lower
// it, and the fallback with a third member.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "skarvel/src/query/intersection.h"
#include "skarvel/src/query/term_scorer.h"
#include "skarvel/tests/query/term_union_corpus.h"

namespace skarvel {
namespace {

using Terms = std::vector<std::string>;
using Hits = std::vector<std::pair<DocId, Score>>;
constexpr Score kMinusInfinity = -std::numeric_limits<Score>::infinity();

const test::TermFixture& fixture() { return test::long_run_fixture(); }

std::unique_ptr<Scorer> intersection(const Terms& terms) {
  const test::TermFixture& f = fixture();
  return intersect_scorers(test::term_scorers(f.corpus, f.seg, terms), f.corpus.max_doc);
}

// The pruned walk when the members are two term scorers, else the plain one.
Hits pruned(const Terms& terms, Score threshold, const Weight::PruningCallback& callback) {
  auto s = intersection(terms);
  // The three-term test goes through this cast too, so an intersection of three term scorers must
  // have this type as well.
  auto* both = dynamic_cast<IntersectionTerms*>(s.get());
  EXPECT_NE(both, nullptr);
  Hits hits;
  // A hit is recorded before the callback runs, and what the callback returns is the threshold for
  // the documents after it.
  for_each_pruning_terms(threshold, *both, [&](DocId d, Score score) {
    hits.emplace_back(d, score);
    return callback(d, score);
  });
  EXPECT_TRUE(s->status().ok());
  return hits;
}

// Every common document with the intersection's own score.
Hits exhaustive(const Terms& terms) {
  auto s = intersection(terms);
  Hits hits;
  // A new scorer already stands on its first document, so the loop reads doc() before the first
  // advance().
  for (DocId d = s->doc(); d != TERMINATED; d = s->advance()) hits.emplace_back(d, s->score());
  return hits;
}

const std::vector<Terms> kPairs = {{"w0", "w1"}, {"w1", "w4"}, {"w2", "w12"}, {"w0", "w25"}};

TEST(PrunedIntersection, TheExhaustiveWalkHoldsTheTermsCommonDocuments) {
  const test::TermFixture& f = fixture();
  for (const Terms& terms : {kPairs[0], kPairs[1], kPairs[2]}) {
    // Each term is scored alone and the two maps are joined by hand, so the expected list does not
    // depend on the intersection being tested.
    const auto a = test::exhaustive_sums(f.corpus, f.seg, {terms[0]});
    const auto b = test::exhaustive_sums(f.corpus, f.seg, {terms[1]});
    std::map<DocId, Score> want;
    for (const auto& [d, s] : a)
      if (b.count(d) > 0) want[d] = s + b.at(d);
    const Hits got = exhaustive(terms);
    ASSERT_EQ(got.size(), want.size()) << terms[0] << " " << terms[1];
    ASSERT_GT(got.size(), 256u) << "the pair spans several blocks";
    // The tolerance grows with the score, as float rounding does: a score of 10 may be off by
    // 4e-5.
    for (const auto& [d, s] : got) EXPECT_NEAR(s, want.at(d), 4e-6f * want.at(d)) << d;
  }
}

TEST(PrunedIntersection, AtAFixedThresholdPassesExactlyTheDocumentsStrictlyAbove) {
  for (const Terms& terms : {kPairs[0], kPairs[1], kPairs[2], kPairs[3]}) {
    const Hits all = exhaustive(terms);
    std::vector<Score> scores;
    for (const auto& [d, s] : all) scores.push_back(s);
    // Sorting turns the indexes below into quantiles. With 1000 scores they pick entries 0, 500,
    // 900 and 990, then the highest, for which no document may pass.
    std::sort(scores.begin(), scores.end());
    // Thresholds equal to real scores: a document scoring the threshold is
    // passed over.
    for (const Score t : {kMinusInfinity, scores[0], scores[scores.size() / 2], scores[scores.size() * 9 / 10],
                          scores[scores.size() * 99 / 100], scores.back()}) {
      Hits want;
      for (const auto& h : all)
        if (h.second > t) want.push_back(h);
      // Returning t each time keeps the threshold fixed. Hits compare with ==, so pruned scores
      // must equal the plain walk's exactly.
      EXPECT_EQ(pruned(terms, t, [&](DocId, Score) { return t; }), want) << terms[0] << " " << terms[1] << " " << t;
    }
  }
}

TEST(PrunedIntersection, TopKWithARisingThresholdEqualsTheExhaustiveTopK) {
  for (const Terms& terms : {kPairs[0], kPairs[1], kPairs[2], kPairs[3]}) {
    Hits ranked = exhaustive(terms);
    // The walk yields rising ids and the sort is stable, so equal scores stay in ascending
    // document order, as in the set below.
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    for (const size_t k : {size_t{1}, size_t{10}, size_t{100}}) {
      // The collector's order: score descending, then doc ascending.
      const auto by_rank = [](const std::pair<Score, DocId>& h) { return std::pair{-h.first, h.second}; };
      // Scores are stored negated, so the best hit comes first and the worst last. With k = 2,
      // scores of 3 at doc 2, 3 at doc 5 and 1 at doc 9 sort as (-3, 2), (-3, 5), (-1, 9), and the
      // last is erased.
      std::set<std::pair<Score, DocId>> ordered;
      DocId last = 0;
      bool first = true;
      pruned(terms, kMinusInfinity, [&](DocId d, Score s) {
        EXPECT_TRUE(first || d > last) << "documents in increasing order";
        first = false;
        last = d;
        ordered.insert(by_rank({s, d}));
        if (ordered.size() > k) ordered.erase(std::prev(ordered.end()));
        // Until k hits are held, everything must pass. After that the threshold is the k-th best
        // score; a later document that only ties it may be skipped, since its higher id ranks it
        // below.
        return ordered.size() == k ? -std::prev(ordered.end())->first : kMinusInfinity;
      });
      ASSERT_EQ(ordered.size(), std::min(k, ranked.size()));
      size_t i = 0;
      for (const auto& [neg, d] : ordered) {
        EXPECT_EQ(-neg, ranked[i].second) << terms[0] << " " << terms[1] << ", top " << k << ", rank " << i;
        EXPECT_EQ(d, ranked[i].first) << terms[0] << " " << terms[1] << ", top " << k << ", rank " << i;
        ++i;
      }
    }
  }
}

TEST(PrunedIntersection, ACallbackThatLowersTheThresholdIsObeyed) {
  for (const Terms& terms : {kPairs[0], kPairs[1]}) {
    const Hits all = exhaustive(terms);
    Score high = 0.0f;
    for (const auto& [d, s] : all) high = std::max(high, s);
    high *= 0.9f;
    // Raised high after the first document, then back to minus infinity
    // after the first document above it: every later document passes.
    int phase = 0;
    const Hits got = pruned(terms, kMinusInfinity, [&](DocId, Score) {
      if (phase == 0) return phase = 1, high;
      if (phase == 1) phase = 2;
      return kMinusInfinity;
    });
    // With scores 2, 5, 10, 1, high is 9: 2 passes first, 5 is skipped, 10 passes and lowers the
    // threshold, then 1 passes. A walk that kept the raised threshold would lose the 1.
    Hits want{all.front()};
    auto it = all.begin() + 1;
    for (; it != all.end() && !(it->second > high); ++it) {}
    want.insert(want.end(), it, all.end());
    EXPECT_EQ(got, want) << terms[0] << " " << terms[1];
  }
}

TEST(PrunedIntersection, AThresholdAtTheSumOfTheWeightsCallsNothing) {
  const test::TermFixture& f = fixture();
  for (const Terms& terms : {kPairs[0], kPairs[2]}) {
    // A BM25 term score is its weight times a frequency factor below 1, so the two weights
    // together bound the score and no document can be strictly above.
    const Score sum = f.corpus.weight(terms[0]).bm25().weight() + f.corpus.weight(terms[1]).bm25().weight();
    EXPECT_TRUE(pruned(terms, sum, [&](DocId, Score) -> Score {
                  ADD_FAILURE();
                  return sum;
                }).empty());
  }
}

TEST(PrunedIntersection, AThirdMemberScoresEveryCommonDocument) {
  const Terms terms{"w0", "w1", "w2"};
  const Hits all = exhaustive(terms);
  ASSERT_FALSE(all.empty());
  // The list is in document order, so this is the middle document's score, not the median. That
  // document itself must be left out.
  const Score t = all[all.size() / 2].second;
  Hits want;
  for (const auto& h : all)
    if (h.second > t) want.push_back(h);
  EXPECT_EQ(pruned(terms, t, [&](DocId, Score) { return t; }), want);
}

}  // namespace
}  // namespace skarvel
