// Block-WAND over term unions of real postings against exhaustive scoring:
// every document above a fixed threshold, top-k collection with a rising
// threshold, callbacks that lower it, and documents whose frequency nears
// their length, which beat a bound taken at the longest field norm.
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

#include "skarvel/src/query/block_wand.h"
#include "skarvel/src/query/term_scorer.h"
#include "skarvel/tests/query/term_union_corpus.h"

namespace skarvel {
namespace {

using Terms = std::vector<std::string>;
using Hits = std::vector<std::pair<DocId, Score>>;
constexpr Score kMinusInfinity = -std::numeric_limits<Score>::infinity();

const test::TermFixture& fixture() { return test::long_run_fixture(); }

void run(const Terms& terms, Score threshold, const Weight::PruningCallback& callback) {
  const test::TermFixture& f = fixture();
  const Result<void> r = block_wand(test::term_scorers(f.corpus, f.seg, terms), threshold, callback);
  EXPECT_TRUE(r.ok());
}

Hits collect_above(const Terms& terms, Score threshold) {
  Hits hits;
  run(terms, threshold, [&](DocId d, Score s) {
    hits.emplace_back(d, s);
    return threshold;
  });
  return hits;
}

// Scores of one term are summed in one order by the walk and in another by
// the model: a multi-term score within a few ulp.
void expect_same_hits(const Hits& got, const std::map<DocId, Score>& want, const std::string& label) {
  ASSERT_EQ(got.size(), want.size()) << label;
  auto it = want.begin();
  for (const auto& [d, s] : got) {
    EXPECT_EQ(d, it->first) << label;
    EXPECT_NEAR(s, it->second, 4e-6f * std::max(1.0f, it->second)) << label << " doc " << d;
    ++it;
  }
}

const std::vector<Terms> kQueries = {{"w1"}, {"w0", "w1"}, {"w1", "w4", "w12"}, {"w2", "w3", "w5", "w8", "w13", "w29"}};

TEST(BlockWand, AtMinusInfinityPassesEveryDocumentWithItsSummedScore) {
  const test::TermFixture& f = fixture();
  for (const Terms& terms : kQueries) {
    expect_same_hits(collect_above(terms, kMinusInfinity), test::exhaustive_sums(f.corpus, f.seg, terms),
                     std::to_string(terms.size()) + " terms");
  }
}

// The model's documents strictly above t, leaving out those too close to t
// to call under a different summation order.
std::map<DocId, Score> above(const std::map<DocId, Score>& all, Score t, size_t terms, std::set<DocId>& unsure) {
  std::map<DocId, Score> out;
  for (const auto& [d, s] : all) {
    if (terms > 1 && std::fabs(s - t) <= 4e-6f * std::max(1.0f, s)) {
      unsure.insert(d);
    } else if (s > t) {
      out[d] = s;
    }
  }
  return out;
}

TEST(BlockWand, AtAFixedThresholdPassesExactlyTheDocumentsStrictlyAbove) {
  const test::TermFixture& f = fixture();
  for (const Terms& terms : kQueries) {
    const auto all = test::exhaustive_sums(f.corpus, f.seg, terms);
    std::vector<Score> scores;
    for (const auto& [d, s] : all) scores.push_back(s);
    std::sort(scores.begin(), scores.end());
    // Thresholds equal to real scores: a document scoring the threshold,
    // and a block whose bound equals it, are passed over.
    for (const double q : {0.0, 0.5, 0.9, 0.99, 1.0}) {
      const Score t = scores[static_cast<size_t>(q * static_cast<double>(scores.size() - 1))];
      std::set<DocId> unsure;
      const auto want = above(all, t, terms.size(), unsure);
      Hits got = collect_above(terms, t);
      std::erase_if(got, [&](const auto& h) { return unsure.count(h.first) > 0; });
      expect_same_hits(got, want, std::to_string(terms.size()) + " terms above " + std::to_string(t));
    }
  }
}

TEST(BlockWand, AThresholdAtOrAboveTheSumOfMaximaCallsNothing) {
  const test::TermFixture& f = fixture();
  for (const Terms& terms : kQueries) {
    auto scorers = test::term_scorers(f.corpus, f.seg, terms);
    Score sum = 0.0f;
    for (auto& s : scorers) sum += static_cast<TermScorer*>(s.get())->bm25().weight();
    bool called = false;
    ASSERT_TRUE(block_wand(std::move(scorers), sum, [&](DocId, Score) { return called = true, sum; }).ok());
    EXPECT_FALSE(called);
    EXPECT_TRUE(collect_above(terms, std::nextafter(sum, 1e30f)).empty());
  }
}

// A top-k collector's threshold: the k-th best score once k are held.
TEST(BlockWand, TopKWithARisingThresholdEqualsTheExhaustiveTopK) {
  const test::TermFixture& f = fixture();
  for (const Terms& terms : kQueries) {
    const auto all = test::exhaustive_sums(f.corpus, f.seg, terms);
    std::vector<Score> ranked;
    for (const auto& [d, s] : all) ranked.push_back(s);
    std::sort(ranked.rbegin(), ranked.rend());
    for (const size_t k : {size_t{1}, size_t{3}, size_t{10}, size_t{100}}) {
      std::multiset<Score> top;
      DocId last = 0;
      bool first = true;
      run(terms, kMinusInfinity, [&](DocId d, Score s) {
        EXPECT_TRUE(first || d > last) << "documents in increasing order";
        first = false;
        last = d;
        top.insert(s);
        if (top.size() > k) top.erase(top.begin());
        return top.size() == k ? *top.begin() : kMinusInfinity;
      });
      std::vector<Score> got(top.rbegin(), top.rend());
      ASSERT_EQ(got.size(), std::min(k, ranked.size()));
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_NEAR(got[i], ranked[i], 4e-6f * ranked[i]) << terms.size() << " terms, top " << k << ", rank " << i;
      }
    }
  }
}

// The long documents of w1 score above (T / (norm(255) + T)) x weight, so a
// walk bounded by it would stop before them once the threshold passed it.
TEST(BlockWand, DocumentsWhoseFrequencyNearsTheirLengthAreNotLost) {
  const test::TermFixture& f = fixture();
  auto scorer = test::term_scorer(f.corpus, f.seg, "w1");
  auto* t = static_cast<TermScorer*>(scorer.get());
  const Bm25Weight& bm25 = t->bm25();
  const float big_t = 2013265920.0f;
  const Score narrow_bound = big_t / (bm25.norm_cache()[255] + big_t) * bm25.weight();
  Score best = 0.0f;
  DocId best_doc = TERMINATED;
  size_t beating = 0;
  for (DocId d = t->doc(); d != TERMINATED; d = t->advance()) {
    const Score s = t->score();
    EXPECT_LE(s, bm25.weight()) << d;
    if (s > narrow_bound) ++beating;
    if (s > best) best = s, best_doc = d;
  }
  ASSERT_GT(beating, 0u) << "the fixture holds documents beating the narrow bound";
  for (const Terms& terms : {Terms{"w1"}, Terms{"w1", "w25"}}) {
    const Hits got = collect_above(terms, narrow_bound);
    EXPECT_FALSE(got.empty());
    if (terms.size() == 1) EXPECT_EQ(got.size(), beating);
    const Hits top1 = [&] {
      Hits h;
      run(terms, kMinusInfinity, [&](DocId d, Score s) {
        h = {{d, s}};
        return s;
      });
      return h;
    }();
    ASSERT_EQ(top1.size(), 1u);
    if (terms.size() == 1) {
      EXPECT_EQ(top1[0].first, best_doc);
      EXPECT_EQ(top1[0].second, best);
    }
  }
}

TEST(BlockWand, ACallbackThatLowersTheThresholdIsObeyed) {
  const test::TermFixture& f = fixture();
  for (const Terms& terms : kQueries) {
    const auto all = test::exhaustive_sums(f.corpus, f.seg, terms);
    // Raised high after the first document, then back to minus infinity
    // after the first document above it: every later document passes.
    Score high = 0.0f;
    for (const auto& [d, s] : all) high = std::max(high, s);
    high *= 0.9f;
    Hits got;
    int phase = 0;
    run(terms, kMinusInfinity, [&](DocId d, Score s) {
      got.emplace_back(d, s);
      if (phase == 0) return phase = 1, high;
      if (phase == 1) phase = 2;
      return kMinusInfinity;
    });
    ASSERT_GE(got.size(), 2u);
    std::map<DocId, Score> want;
    auto it = all.begin();
    want.insert(*it++);
    for (; it != all.end() && !(it->second > high); ++it) {}
    for (; it != all.end(); ++it) want.insert(*it);
    expect_same_hits(got, want, std::to_string(terms.size()) + " terms");
  }
}

TEST(BlockWand, EmptyAndExhaustedInputsReturnAtOnce) {
  EXPECT_TRUE(block_wand({}, kMinusInfinity, [](DocId, Score) -> Score { ADD_FAILURE(); return 0.0f; }).ok());
  const test::TermFixture& f = fixture();
  auto scorers = test::term_scorers(f.corpus, f.seg, {"w0", "w1"});
  scorers[0]->seek(TERMINATED);
  size_t calls = 0;
  ASSERT_TRUE(block_wand(std::move(scorers), kMinusInfinity, [&](DocId, Score) { return ++calls, kMinusInfinity; }).ok());
  EXPECT_EQ(calls, test::exhaustive_sums(f.corpus, f.seg, {"w1"}).size());
}

}  // namespace
}  // namespace skarvel
